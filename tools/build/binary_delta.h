#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv::tools {

// Old or new content longer than this is stored whole, never as a delta:
// the matcher holds both and the old content's suffix array in memory
// (about ten bytes per old byte), on each worker at once.
inline constexpr uint64_t kDeltaInputLimit = uint64_t{32} << 20;

// The three streams of a delta (format/binary_delta.h) before compression.
struct PatchStreams {
  std::vector<uint8_t> control;  // runs of 24 bytes
  std::vector<uint8_t> diff;
  std::vector<uint8_t> extra;
};

// Finds the runs that turn old into updated: for each stretch of updated,
// the old bytes that match it best (through the old content's suffix
// array, allowing a few differing bytes within a match, which the diff
// stream carries as small numbers), and what is new in between.
[[nodiscard]] PatchStreams MakePatchStreams(const uint8_t* old, size_t oldSize, const uint8_t* updated,
                                            size_t updatedSize);

// The blob of a delta from old to updated: the streams above, each
// compressed as raw LZMA2 at xzPreset within the device's dictionary caps,
// behind the header. Sizes up to kDeltaInputLimit. False with error set
// when the encoder fails.
[[nodiscard]] bool EncodeBinaryDelta(const uint8_t* old, size_t oldSize, const uint8_t* updated, size_t updatedSize,
                                     uint32_t xzPreset, std::vector<uint8_t>& blob, std::string& error);

}  // namespace norv::tools
