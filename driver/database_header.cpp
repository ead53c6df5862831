/*
 * Tells the format of a package database from its first bytes: the magic text is checked, then two
 * big-endian numbers are looked up as a name.
 */
#include "driver/database_header.h"

#include <cstdint>
#include <cstring>

#include "format/format_names.h"

namespace norv::upgrader {
namespace {

constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: the first 16 bytes
constexpr size_t kUserVersionOffset = 60;
constexpr size_t kApplicationIdOffset = 68;

int32_t BigEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
    // gathered. Bytes 00 00 01 02 give 258.
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return static_cast<int32_t>(value);
}

}  // namespace

bool DatabaseFormatOfHeader(const std::string& header, std::string& name, std::string& why) {
  // The size is tested first, so neither memcmp nor the reads, which end at byte 72, pass the end
  // of header.
  if (header.size() < kDatabaseHeaderSize || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    why = "the package database is no SQLite database";
    return false;
  }
  name = format::DatabaseFormatName(BigEndian32(header, kApplicationIdOffset), BigEndian32(header, kUserVersionOffset));
  return true;
}

}  // namespace norv::upgrader
