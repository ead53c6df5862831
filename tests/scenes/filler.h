#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Deterministic content for sample files: the same seed and size give the
// same bytes in every build, so a prepared tree or package stays valid.
namespace norv::scenes {

// How the bytes are mixed: one in rawOneIn is any byte, the others are
// among the first letters of the alphabet, so the content compresses
// somewhat, as firmware files do.
struct FillerMix {
  uint32_t rawOneIn;
  uint32_t letters;
};

// The sample trees' mix (sample_trees.h).
inline constexpr FillerMix kSampleMix{7, 26};
// A denser one, for the fault tests' trees and stand-in inner files.
inline constexpr FillerMix kFaultMix{5, 20};

[[nodiscard]] std::string Filler(const std::string& seed, size_t size, FillerMix mix);

}  // namespace norv::scenes
