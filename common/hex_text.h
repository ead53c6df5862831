#pragma once

#include <cstddef>
#include <string>

namespace norv::io {

// Bytes as two lowercase hexadecimal digits each: the text form of every
// digest and key identifier the programs store or show.
[[nodiscard]] std::string LowercaseHex(const unsigned char* bytes, size_t count);

}  // namespace norv::io
