#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signature/block_format.h"
#include "signature/key_ring.h"

// A signature kept in a file of its own beside the document it signs (the
// fleet's release index and its ".sig", docs/fleet.md). The signed message
// starts with a domain tag no package block starts with, so a package
// statement never verifies as a document signature, nor the reverse.
namespace norv::signature {

inline constexpr uint8_t kDetachedMagic[8] = {'F', 'W', 'I', 'D', 'X', 'S', 'I', 'G'};
inline constexpr uint16_t kDetachedFormatVersion = 1;
// Magic, format version, algorithm, key identifier, signature length.
inline constexpr size_t kDetachedLeadSize = 8 + 2 + 1 + kSha256Size + 2;
inline constexpr size_t kMaxDetachedSize = kDetachedLeadSize + kMaxSignatureSize;
// Ends in a NUL, so no tag is a prefix of another.
inline constexpr char kIndexDomainTag[] = "fwpilot index v1";

struct DetachedSignature {
  Algorithm algorithm = Algorithm::kEd25519;
  uint8_t keyId[kSha256Size] = {};
  std::vector<uint8_t> signature;
};

// The message signed for a document whose SHA-256 is documentSha256: the
// domain tag with its NUL, the algorithm, the key identifier and the digest.
[[nodiscard]] std::vector<uint8_t> DetachedMessage(Algorithm algorithm, const uint8_t (&keyId)[kSha256Size],
                                                   const uint8_t (&documentSha256)[kSha256Size]);

[[nodiscard]] std::vector<uint8_t> EncodeDetached(const DetachedSignature& signature);

// Decodes exactly one whole signature file of size bytes. signature is
// written only on success.
[[nodiscard]] bool DecodeDetached(const uint8_t* data, size_t size, DetachedSignature& signature);

// Checks the signature file's bytes against the document's bytes with the
// keys of ring. False with reason "signature does not verify" or "no
// trusted key" (package_check.h) otherwise; verified is written only on
// success.
[[nodiscard]] bool VerifyDetached(const std::vector<uint8_t>& document, const std::vector<uint8_t>& signatureFile,
                                  const KeyRing& ring, DetachedSignature& verified, std::string& reason);

}  // namespace norv::signature
