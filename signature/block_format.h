#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signature/compatibility.h"
#include "signature/sha256.h"

// The signature block that follows a package's last inner file
// (docs/package-format.md, "Signature block"). The package reader stops at
// the package end and never sees it. Numbers are big-endian, as in the rest
// of the format.
namespace norv::signature {

inline constexpr uint8_t kBlockMagic[8] = {'F', 'W', 'P', 'K', 'G', 'S', 'I', 'G'};
// Version 1 signs the statement alone; version 2 adds the product the
// package is built for, which a device that knows only version 1 refuses.
// A statement without a product is always written as version 1.
inline constexpr uint16_t kBlockFormatVersion = 1;
inline constexpr uint16_t kCompatibleBlockFormatVersion = 2;
inline constexpr size_t kStatementSize = 84;  // version 1; version 2 adds 2 + the product's length
// Magic, format version, statement length: the part before the statement.
inline constexpr size_t kBlockLeadSize = 12;
// Signature length before the signature; block length and magic after it.
inline constexpr size_t kTrailerSize = 12;
inline constexpr size_t kMaxSignatureSize = 1024;  // RSA up to 8192 bits
inline constexpr size_t kMinBlockSize = kBlockLeadSize + kStatementSize + 2 + kTrailerSize;
inline constexpr size_t kMaxBlockSize = kMinBlockSize + 2 + kMaxCompatibleSize + kMaxSignatureSize;

enum class Algorithm : uint8_t {
  kEd25519 = 1,
  kEcdsaP256Sha256 = 2,
  kRsaPssSha256 = 3,
};

// Its name for people: "Ed25519", "ECDSA P-256 SHA-256", "RSA-PSS SHA-256".
[[nodiscard]] const char* AlgorithmName(Algorithm algorithm);

// What the maker signs about one package.
struct Statement {
  Algorithm algorithm = Algorithm::kEd25519;
  uint64_t packageLength = 0;  // bytes 0 to the package end
  uint8_t packageSha256[kSha256Size] = {};
  uint8_t keyId[kSha256Size] = {};  // SHA-256 of the key's DER SubjectPublicKeyInfo
  uint64_t version = 0;             // 0: no version given
  std::string compatible;           // the product, ValidCompatible; empty: none (a version 1 block)
};

// The block format version of statement: 2 when it names a product.
[[nodiscard]] uint16_t BlockFormatVersion(const Statement& statement);

// The length of the whole block of statement with a signature of
// signatureSize bytes.
[[nodiscard]] size_t BlockSize(const Statement& statement, size_t signatureSize);

struct SignatureBlock {
  Statement statement;
  std::vector<uint8_t> signedBytes;  // the block's bytes the signature covers
  std::vector<uint8_t> signature;
};

// The bytes a signature covers: magic, format version, statement length and
// the statement. statement.compatible must be empty or ValidCompatible.
[[nodiscard]] std::vector<uint8_t> SignedPart(const Statement& statement);

// The whole block for a statement and its signature (at most
// kMaxSignatureSize bytes).
[[nodiscard]] std::vector<uint8_t> EncodeBlock(const Statement& statement, const std::vector<uint8_t>& signature);

// Decodes exactly one whole block of size bytes. False when any field is
// out of place; block is written only on success.
[[nodiscard]] bool DecodeBlock(const uint8_t* data, size_t size, SignatureBlock& block);

enum class BlockSearch {
  kFound,
  kMissing,  // the file does not end in the block's trailer
  kDamaged,  // it does, but what the trailer points at is no block
};

// Finds the block that ends the file of fileSize bytes, by its trailer.
// blockOffset and block are written only when it is found.
[[nodiscard]] BlockSearch ReadBlockAtEnd(int fd, uint64_t fileSize, uint64_t& blockOffset, SignatureBlock& block);

}  // namespace norv::signature
