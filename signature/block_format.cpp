/*
 * Builds and reads the signature block at the end of a package. For writing, SignedPart lays out
 * the bytes to be signed, and EncodeBlock appends the signature and a trailer with the total
 * length. For reading, ReadBlockAtEnd takes that length from the file's last 12 bytes, loads the
 * block and hands it to DecodeBlock. Both directions rely on the same sizes and field offsets, so
 * a layout change must reach SignedPart, EncodeBlock, BlockSize, StatementSizeOf and DecodeBlock
 * together.
 */
#include "signature/block_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace norv::signature {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void Put64(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// Big-endian inverse of the Put functions: bytes 01 02 give (1 << 8) | 2 = 258. width may be at
// most 8, as further bytes would shift the first ones out.
uint64_t Get(const uint8_t* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// The range test relies on consecutive enumerators; one added after kRsaPssSha256 stays refused
// until the upper limit here moves.
bool KnownAlgorithm(uint8_t value) {
  return value >= static_cast<uint8_t>(Algorithm::kEd25519) && value <= static_cast<uint8_t>(Algorithm::kRsaPssSha256);
}

// The bytes a version 2 statement adds for its product: its length, then
// the product itself.
size_t ProductFieldSize(const std::string& compatible) { return compatible.empty() ? 0 : 2 + compatible.size(); }

// The statement's length S of a block of the given format version, or 0
// when the version is none this reader knows or S is out of place for it.
size_t StatementSizeOf(uint64_t formatVersion, uint64_t statementSize) {
  if (formatVersion == kBlockFormatVersion) {
    return statementSize == kStatementSize ? kStatementSize : 0;
  }
  // The least product field is two length bytes and one character, hence + 3: version 2 statements
  // start at 87 bytes, and a two-character product gives 88.
  if (formatVersion == kCompatibleBlockFormatVersion && statementSize >= kStatementSize + 3 &&
      statementSize <= kStatementSize + 2 + kMaxCompatibleSize) {
    return static_cast<size_t>(statementSize);
  }
  return 0;
}

bool PreadFull(int fd, uint8_t* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    // pread may return fewer bytes than asked, so each round continues at offset + done. End of
    // file before count bytes is a failure; only an interrupted call is retried.
    const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* AlgorithmName(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kEd25519:
      return "Ed25519";
    case Algorithm::kEcdsaP256Sha256:
      return "ECDSA P-256 SHA-256";
    case Algorithm::kRsaPssSha256:
      return "RSA-PSS SHA-256";
  }
  return "unknown";
}

uint16_t BlockFormatVersion(const Statement& statement) {
  return statement.compatible.empty() ? kBlockFormatVersion : kCompatibleBlockFormatVersion;
}

size_t BlockSize(const Statement& statement, size_t signatureSize) {
  return kMinBlockSize + ProductFieldSize(statement.compatible) + signatureSize;
}

std::vector<uint8_t> SignedPart(const Statement& statement) {
  std::vector<uint8_t> out(std::begin(kBlockMagic), std::end(kBlockMagic));
  Put16(out, BlockFormatVersion(statement));
  Put16(out, static_cast<uint16_t>(kStatementSize + ProductFieldSize(statement.compatible)));
  out.push_back(static_cast<uint8_t>(statement.algorithm));
  // Pads the algorithm to four bytes; DecodeBlock refuses a block in which one of these is not
  // zero.
  out.insert(out.end(), 3, 0);
  Put64(out, statement.packageLength);
  out.insert(out.end(), std::begin(statement.packageSha256), std::end(statement.packageSha256));
  out.insert(out.end(), std::begin(statement.keyId), std::end(statement.keyId));
  Put64(out, statement.version);
  if (!statement.compatible.empty()) {
    Put16(out, static_cast<uint16_t>(statement.compatible.size()));
    out.insert(out.end(), statement.compatible.begin(), statement.compatible.end());
  }
  return out;
}

std::vector<uint8_t> EncodeBlock(const Statement& statement, const std::vector<uint8_t>& signature) {
  std::vector<uint8_t> out = SignedPart(statement);
  Put16(out, static_cast<uint16_t>(signature.size()));
  out.insert(out.end(), signature.begin(), signature.end());
  // out lacks only the trailer here, so adding kTrailerSize gives the whole length: without a
  // product and with a 64-byte signature, 12 + 84 + 2 + 64 + 12 = 174, as BlockSize computes.
  Put32(out, static_cast<uint32_t>(out.size() + kTrailerSize));
  out.insert(out.end(), std::begin(kBlockMagic), std::end(kBlockMagic));
  return out;
}

bool DecodeBlock(const uint8_t* data, size_t size, SignatureBlock& block) {
  if (size < kMinBlockSize || size > kMaxBlockSize || std::memcmp(data, kBlockMagic, sizeof kBlockMagic) != 0) {
    return false;
  }
  const size_t statementSize = StatementSizeOf(Get(data + 8, 2), Get(data + 10, 2));
  const size_t signatureLengthAt = kBlockLeadSize + statementSize;
  // Must come before the signature length is read: a 110-byte block claiming an 87-byte statement
  // would need at least 12 + 87 + 2 + 12 = 113 bytes.
  if (statementSize == 0 || signatureLengthAt + 2 + kTrailerSize > size) {
    return false;
  }
  const size_t signatureSize = Get(data + signatureLengthAt, 2);
  if (signatureSize == 0 || signatureSize > kMaxSignatureSize ||
      signatureLengthAt + 2 + signatureSize + kTrailerSize != size || Get(data + size - kTrailerSize, 4) != size ||
      std::memcmp(data + size - sizeof kBlockMagic, kBlockMagic, sizeof kBlockMagic) != 0) {
    return false;
  }
  const uint8_t* s = data + kBlockLeadSize;
  if (!KnownAlgorithm(s[0]) || s[1] != 0 || s[2] != 0 || s[3] != 0) {
    return false;
  }
  SignatureBlock decoded;
  decoded.statement.algorithm = static_cast<Algorithm>(s[0]);
  // Offsets follow the order in SignedPart: algorithm and padding take 4 bytes, the length 8 and
  // the two digests 32 each, so the version starts at 76.
  decoded.statement.packageLength = Get(s + 4, 8);
  std::memcpy(decoded.statement.packageSha256, s + 12, kSha256Size);
  std::memcpy(decoded.statement.keyId, s + 44, kSha256Size);
  decoded.statement.version = Get(s + 76, 8);
  if (statementSize > kStatementSize) {
    const size_t productSize = Get(s + kStatementSize, 2);
    decoded.statement.compatible.assign(reinterpret_cast<const char*>(s + kStatementSize + 2), productSize);
    if (kStatementSize + 2 + productSize != statementSize || !ValidCompatible(decoded.statement.compatible)) {
      return false;
    }
  }
  // Keeps the bytes as they were read, not a re-encoding, so that a signature can be checked over
  // exactly what the block holds.
  decoded.signedBytes.assign(data, data + signatureLengthAt);
  decoded.signature.assign(data + signatureLengthAt + 2, data + signatureLengthAt + 2 + signatureSize);
  block = std::move(decoded);
  return true;
}

BlockSearch ReadBlockAtEnd(int fd, uint64_t fileSize, uint64_t& blockOffset, SignatureBlock& block) {
  uint8_t trailer[kTrailerSize];
  if (fileSize < kTrailerSize || !PreadFull(fd, trailer, sizeof trailer, fileSize - kTrailerSize) ||
      std::memcmp(trailer + 4, kBlockMagic, sizeof kBlockMagic) != 0) {
    return BlockSearch::kMissing;
  }
  const uint64_t size = Get(trailer, 4);
  // Limits the length before it sizes the buffer, and keeps fileSize - size below from wrapping
  // around.
  if (size < kMinBlockSize || size > kMaxBlockSize || size > fileSize) {
    return BlockSearch::kDamaged;
  }
  std::vector<uint8_t> bytes(size);
  if (!PreadFull(fd, bytes.data(), bytes.size(), fileSize - size) || !DecodeBlock(bytes.data(), bytes.size(), block)) {
    return BlockSearch::kDamaged;
  }
  blockOffset = fileSize - size;
  return BlockSearch::kFound;
}

}  // namespace norv::signature
