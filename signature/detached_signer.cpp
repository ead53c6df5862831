/*
 * Hashes the document, signs the detached message built from that digest, and encodes the result
 * as the file that VerifyDetached reads.
 */
#include "signature/detached_signer.h"

#include <cstring>

#include "signature/detached_signature.h"

namespace norv::signature {

bool SignDetached(const SigningKey& key, const std::string& document, std::vector<uint8_t>& signatureFile,
                  std::string& error) {
  Sha256 sha;
  sha.Update(document.data(), document.size());
  uint8_t digest[kSha256Size];
  if (!sha.Finish(digest)) {
    error = "cannot hash the document";
    return false;
  }
  DetachedSignature made;
  made.algorithm = key.algorithm;
  std::memcpy(made.keyId, key.id, kSha256Size);
  // The message uses the same algorithm and identifier that are stored in made, so a verifier can
  // rebuild it byte for byte.
  if (!SignMessage(key, DetachedMessage(key.algorithm, key.id, digest), made.signature, error)) {
    return false;
  }
  signatureFile = EncodeDetached(made);
  return true;
}

}  // namespace norv::signature
