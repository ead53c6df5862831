#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signature/block_format.h"
#include "signature/crypto_handles.h"

// Which keys sign and verify packages, and how: Ed25519; ECDSA on P-256 with
// SHA-256; RSA of 3072 bits or more with PSS, SHA-256, MGF1-SHA-256 and a
// 32-byte salt. Anything else is refused, so that no weak key is trusted or
// used and no MD5 is ever signed.
namespace norv::signature {

// The algorithm an accepted key signs with. False with a one-line reason for
// any other key ("RSA key of 2048 bits: at least 3072 are needed") and for
// a public value no honest key has (key_soundness.h).
[[nodiscard]] bool AlgorithmOfKey(EVP_PKEY* key, Algorithm& algorithm, std::string& reason);

// SHA-256 of the key's public half as DER SubjectPublicKeyInfo in its
// normal form (key_encoding.h): the same key gives the same identifier
// whichever encoding its file used. For the keys openssl makes,
// `openssl pkey -pubin -outform DER | sha256sum` gives it too.
[[nodiscard]] bool KeyIdOf(EVP_PKEY* key, uint8_t (&id)[kSha256Size]);

// Readies context to sign (forSigning) or verify with key by algorithm.
[[nodiscard]] bool StartSignatureContext(EVP_MD_CTX* context, EVP_PKEY* key, Algorithm algorithm, bool forSigning);

// One public key a device trusts.
struct PublicKey {
  Pkey key;
  Algorithm algorithm = Algorithm::kEd25519;
  uint8_t id[kSha256Size] = {};
};

// Reads a key file's text, which must be exactly one PEM "PUBLIC KEY"
// block, and checks the key is of an accepted kind. The key kept is the
// normal form. key is written only on success; reason says why not
// otherwise.
[[nodiscard]] bool ParsePublicKey(const std::string& pem, PublicKey& key, std::string& reason);

// Whether signature is key's signature over message, by the statement's
// algorithm, which must be the key's own.
[[nodiscard]] bool VerifySignature(const PublicKey& key, Algorithm algorithm, const std::vector<uint8_t>& message,
                                   const std::vector<uint8_t>& signature);

}  // namespace norv::signature
