#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signature/block_format.h"
#include "signature/crypto_handles.h"

// Signing packages on the build host. The device never links this.
namespace norv::signature {

// A private key of an accepted kind (key_policy.h) and what it signs with.
struct SigningKey {
  Pkey key;
  Algorithm algorithm = Algorithm::kEd25519;
  uint8_t id[kSha256Size] = {};
};

// Reads a PEM private key (PKCS#8 or the traditional forms, unencrypted).
// key is written only on success; error says why not otherwise.
[[nodiscard]] bool LoadSigningKey(const std::string& path, SigningKey& key, std::string& error);

// The whole signature block for a package of packageLength bytes whose
// SHA-256 is packageSha256. block is written only on success.
[[nodiscard]] bool SignStatement(const SigningKey& key, uint64_t packageLength,
                                 const uint8_t (&packageSha256)[kSha256Size], uint64_t version,
                                 std::vector<uint8_t>& block, std::string& error);

// Signs the package at path in place: bytes 0 to packageEnd are copied to a
// temporary file beside it and hashed in the same read, the block is
// appended, and the temporary file, with the package's mode, is renamed over
// path. Whatever followed the package end before (an earlier block) is
// dropped. On failure path is left as it was.
[[nodiscard]] bool SignPackageFile(const std::string& path, uint64_t packageEnd, const SigningKey& key,
                                   uint64_t version, std::string& error);

}  // namespace norv::signature
