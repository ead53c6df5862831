/*
 * Writes each byte's high four bits first, so 0x0a becomes "0a"; a count of 0 gives an empty
 * string.
 */
#include "common/hex_text.h"

namespace norv::io {

std::string LowercaseHex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace norv::io
