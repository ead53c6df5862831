#pragma once

#include <cstdint>

// The memory the device gives the xz decoder of one file's content, and the
// host encoder's settings that follow from it.
namespace norv::format {

// The validator's decoder stops with an error beyond this much memory.
inline constexpr uint64_t kDecoderMemoryLimit = uint64_t{16} << 20;

// The largest LZMA2 dictionary the host encoder uses. The decoder's memory is
// the dictionary and about 100 KiB more, so half the limit (8 MiB, the
// dictionary of presets 5 and 6) leaves ample room; the larger dictionaries
// of presets 7 to 9 do not fit.
inline constexpr uint32_t kMaxDictionarySize = static_cast<uint32_t>(kDecoderMemoryLimit / 2);

}  // namespace norv::format
