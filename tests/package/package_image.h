#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/reference_digest.h"

// Builds package bytes for tests independently of the code under test: the
// layout is spelled out here again and the digests come from OpenSSL.
namespace norv::test {

inline void PutBigEndian32(std::string& bytes, size_t offset, uint32_t value) {
  bytes[offset] = static_cast<char>(value >> 24);
  bytes[offset + 1] = static_cast<char>(value >> 16);
  bytes[offset + 2] = static_cast<char>(value >> 8);
  bytes[offset + 3] = static_cast<char>(value);
}

// A valid 128-byte package header; fields beyond fileSize are left zero.
inline std::string PackageHeaderBytes(uint32_t fileSize) {
  std::string h(128, '\0');
  const char identity[] = {'\x55', '\xDE', '\xAD', '\xBE', '\xEF', '\x55'};
  h.replace(0, 6, identity, 6);
  PutBigEndian32(h, 88, fileSize);
  h.replace(112, 16, ReferenceMd5(h.substr(0, 112)));
  return h;
}

// A valid inner-file header for payload, digest over bytes 0..111 and payload.
inline std::string InnerHeaderBytes(const std::string& payload) {
  std::string h(128, '\0');
  const char identity[] = {'\xF1', '\xE2', '\xD3', '\xC4'};
  h.replace(0, 4, identity, 4);
  PutBigEndian32(h, 12, static_cast<uint32_t>(payload.size()));
  h.replace(112, 16, ReferenceMd5(h.substr(0, 112) + payload));
  return h;
}

// A package of the given payloads; fileSize defaults to their sum.
inline std::string PackageBytes(const std::vector<std::string>& payloads,
                                std::optional<uint32_t> fileSize = std::nullopt) {
  uint32_t sum = 0;
  for (const std::string& p : payloads) {
    sum += static_cast<uint32_t>(p.size());
  }
  std::string bytes = PackageHeaderBytes(fileSize.value_or(sum));
  for (const std::string& p : payloads) {
    bytes += InnerHeaderBytes(p) + p;
  }
  return bytes;
}

// Deterministic non-repeating-looking bytes.
inline std::string PatternBytes(size_t count, unsigned seed = 1) {
  std::string bytes(count, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace norv::test
