#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "signature/block_format.h"
#include "signature/crypto_handles.h"
#include "signature/key_policy.h"

// Signing packages on the build host. The device never links this.
namespace norv::signature {

// A private key of an accepted kind (key_policy.h) and what it signs with.
struct SigningKey {
  Pkey key;
  Algorithm algorithm = Algorithm::kEd25519;
  uint8_t id[kSha256Size] = {};
};

// Reads a PEM private key (PKCS#8 or the traditional forms), encrypted only
// when passphrase is given; no passphrase is ever asked for on a terminal.
// key is written only on success; error says why not otherwise.
[[nodiscard]] bool LoadSigningKey(const std::string& path, const std::optional<std::string>& passphrase,
                                  SigningKey& key, std::string& error);

// key's signature over message by its algorithm, at most kMaxSignatureSize
// bytes. signature is written only on success.
[[nodiscard]] bool SignMessage(const SigningKey& key, const std::vector<uint8_t>& message,
                               std::vector<uint8_t>& signature, std::string& error);

// The statement of a package of packageLength bytes whose SHA-256 is
// packageSha256, for the key of algorithm and identifier keyId, with the
// product compatible (empty: none, a version 1 block).
[[nodiscard]] Statement MakeStatement(Algorithm algorithm, const uint8_t (&keyId)[kSha256Size], uint64_t packageLength,
                                      const uint8_t (&packageSha256)[kSha256Size], uint64_t version,
                                      const std::string& compatible);

// The whole signature block for a package of packageLength bytes whose
// SHA-256 is packageSha256. block is written only on success.
[[nodiscard]] bool SignStatement(const SigningKey& key, uint64_t packageLength,
                                 const uint8_t (&packageSha256)[kSha256Size], uint64_t version,
                                 const std::string& compatible, std::vector<uint8_t>& block, std::string& error);

// Makes the block for the digest of bytes 0 to packageEnd, or says why not.
using BlockMaker =
    std::function<bool(const uint8_t (&packageSha256)[kSha256Size], std::vector<uint8_t>& block, std::string& error)>;

// Replaces the package at path by its bytes 0 to packageEnd and the block
// makeBlock gives for their digest: they are copied to a temporary file
// beside it and hashed in the same read, the block is appended, and the
// temporary file, with the package's mode, is renamed over path. Whatever
// followed the package end before (an earlier block) is dropped. A signed
// file of 2 GiB or more, which a device cannot open, is refused, before
// anything is copied when packageEnd and maxBlockSize already reach it. On
// failure path is left as it was.
[[nodiscard]] bool WriteSignedPackage(const std::string& path, uint64_t packageEnd, size_t maxBlockSize,
                                      const BlockMaker& makeBlock, std::string& error);

// WriteSignedPackage with the block key signs.
[[nodiscard]] bool SignPackageFile(const std::string& path, uint64_t packageEnd, const SigningKey& key,
                                   uint64_t version, const std::string& compatible, std::string& error);

}  // namespace norv::signature
