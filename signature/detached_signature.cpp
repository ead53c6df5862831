/*
 * Lays out, parses and checks a signature that lives in its own file. EncodeDetached and
 * DecodeDetached share one big-endian layout. VerifyDetached runs the whole check: decode, look
 * the key up by identifier, hash the document, rebuild the signed bytes with DetachedMessage and
 * verify them. The signer builds its bytes with the same DetachedMessage, so a change there
 * invalidates signatures already made.
 */
#include "signature/detached_signature.h"

#include <cstring>

#include "signature/package_check.h"

namespace norv::signature {
namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xff));
}

// Inverse of PutU16, high byte first: 0x01 0x00 reads as 256.
uint16_t GetU16(const uint8_t* data) { return static_cast<uint16_t>((data[0] << 8) | data[1]); }

bool KnownAlgorithm(uint8_t value) {
  return value == static_cast<uint8_t>(Algorithm::kEd25519) ||
         value == static_cast<uint8_t>(Algorithm::kEcdsaP256Sha256) ||
         value == static_cast<uint8_t>(Algorithm::kRsaPssSha256);
}

}  // namespace

std::vector<uint8_t> DetachedMessage(Algorithm algorithm, const uint8_t (&keyId)[kSha256Size],
                                     const uint8_t (&documentSha256)[kSha256Size]) {
  // sizeof counts the closing NUL, so the message is 17 + 1 + 32 + 32 = 82 bytes, with every field
  // at a fixed offset.
  std::vector<uint8_t> message(kIndexDomainTag, kIndexDomainTag + sizeof kIndexDomainTag);
  message.push_back(static_cast<uint8_t>(algorithm));
  message.insert(message.end(), keyId, keyId + kSha256Size);
  message.insert(message.end(), documentSha256, documentSha256 + kSha256Size);
  return message;
}

std::vector<uint8_t> EncodeDetached(const DetachedSignature& signature) {
  std::vector<uint8_t> out(kDetachedMagic, kDetachedMagic + sizeof kDetachedMagic);
  PutU16(out, kDetachedFormatVersion);
  out.push_back(static_cast<uint8_t>(signature.algorithm));
  out.insert(out.end(), signature.keyId, signature.keyId + kSha256Size);
  PutU16(out, static_cast<uint16_t>(signature.signature.size()));
  out.insert(out.end(), signature.signature.begin(), signature.signature.end());
  return out;
}

bool DecodeDetached(const uint8_t* data, size_t size, DetachedSignature& signature) {
  // The size test must come first: the reads after it, up to data[10], have no bounds check of
  // their own.
  if (size < kDetachedLeadSize + 1 || size > kMaxDetachedSize ||
      std::memcmp(data, kDetachedMagic, sizeof kDetachedMagic) != 0 || GetU16(data + 8) != kDetachedFormatVersion ||
      !KnownAlgorithm(data[10])) {
    return false;
  }
  // The length sits in the last two lead bytes, offsets 43 and 44. It must account for the file
  // exactly: a 64-byte signature needs a 109-byte file, and 110 bytes are refused.
  const size_t length = GetU16(data + kDetachedLeadSize - 2);
  if (length == 0 || length > kMaxSignatureSize || kDetachedLeadSize + length != size) {
    return false;
  }
  DetachedSignature decoded;
  decoded.algorithm = static_cast<Algorithm>(data[10]);
  std::memcpy(decoded.keyId, data + 11, kSha256Size);
  decoded.signature.assign(data + kDetachedLeadSize, data + size);
  signature = std::move(decoded);
  return true;
}

bool VerifyDetached(const std::vector<uint8_t>& document, const std::vector<uint8_t>& signatureFile,
                    const KeyRing& ring, DetachedSignature& verified, std::string& reason) {
  DetachedSignature decoded;
  if (!DecodeDetached(signatureFile.data(), signatureFile.size(), decoded)) {
    reason = kSignatureDoesNotVerify;
    return false;
  }
  const PublicKey* key = ring.Find(decoded.keyId);
  if (key == nullptr) {
    reason = kNoTrustedKey;
    return false;
  }
  Sha256 sha;
  sha.Update(document.data(), document.size());
  uint8_t digest[kSha256Size];
  // The algorithm and key identifier named in the file are part of the signed bytes, so changing
  // either one there makes verification fail.
  if (!sha.Finish(digest) ||
      !VerifySignature(*key, decoded.algorithm, DetachedMessage(decoded.algorithm, decoded.keyId, digest),
                       decoded.signature)) {
    reason = kSignatureDoesNotVerify;
    return false;
  }
  verified = std::move(decoded);
  return true;
}

}  // namespace norv::signature
