#pragma once

#include <cstddef>
#include <cstdint>

// Byte layout of the package header and the inner-file header, shared by the
// reader and the writer so both speak the same format.
namespace norv::upgradeFile::layout {

inline constexpr uint32_t kHeaderSize = 128;
inline constexpr uint32_t kDigestOffset = 112;  // digest covers bytes [0, 112)
inline constexpr uint32_t kDigestSize = 16;

// The device opens and positions packages with signed 32-bit file offsets,
// so a package must be smaller than 2 GiB.
inline constexpr uint64_t kPackageLimit = uint64_t{1} << 31;

// The most inner files a package may have. The device uses five; the reader
// keeps a record per inner file, so without a bound an upload of empty inner
// files (128 bytes each) would cost it memory in proportion to its length.
inline constexpr uint32_t kMaxInnerFiles = 16;

inline constexpr uint8_t kPackageIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
inline constexpr size_t kPackageHalfWord = 6;
inline constexpr size_t kPackageTextA = 8;   // 32 bytes
inline constexpr size_t kPackageTextB = 40;  // 16 bytes
inline constexpr size_t kPackageTextC = 56;  // 8 bytes
inline constexpr size_t kPackageWordA = 64;
inline constexpr size_t kPackageTextD = 68;  // 8 bytes
inline constexpr size_t kPackageTextE = 76;  // 8 bytes
inline constexpr size_t kPackageWordB = 84;
inline constexpr size_t kPackageFileSize = 88;

inline constexpr uint8_t kInnerIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};
inline constexpr size_t kInnerWordA = 4;
inline constexpr size_t kInnerWordB = 8;
inline constexpr size_t kInnerFileSize = 12;
inline constexpr size_t kInnerText = 16;  // 32 bytes

inline uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint16_t ReadBigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void WriteBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

}  // namespace norv::upgradeFile::layout
