#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/build/xz_encoder.h"

namespace norv::tools {

// The bytes ClassifyContent looks at: an ELF header's identification, type
// and machine fields.
inline constexpr size_t kClassifyBytes = 20;

// The filters for a file whose content starts with head: a 32-bit
// little-endian ARM ELF file (program, library, kernel module or object) is
// ARM code, anything else plain. Only the header is read, never the file
// searched, so that the choice is as fast and as repeatable as can be.
[[nodiscard]] XzContent ClassifyContent(const uint8_t* head, size_t count);

}  // namespace norv::tools
