/*
 * Folds the seed into a 32-bit state, then steps it by xorshift once per byte, so nothing but the
 * arguments decides the content.
 */
#include "tests/scenes/filler.h"

namespace norv::scenes {

std::string Filler(const std::string& seed, size_t size, FillerMix mix) {
  std::string out;
  out.reserve(size);
  uint32_t state = 2166136261u;
  for (char c : seed) {
    state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
  }
  while (out.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Both mix fields are divisors and must not be 0. With {7, 26}, state 1000 leaves 6, so the
    // byte is 'a' + 3 % 26 = 'd'.
    out += static_cast<char>(state % mix.rawOneIn == 0 ? state >> 24 : 'a' + (state >> 8) % mix.letters);
  }
  return out;
}

}  // namespace norv::scenes
