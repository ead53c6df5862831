#pragma once

#include <cstdint>

namespace norv::upgrader {

// The bytes the update needs free: required, the estimated growth (new
// files whole, changed files by what they grow), plus oldCopies, the most
// bytes of old content that stand beside their replacements at one time
// (the write batch holds that much before its renames free them). Summed in
// 64 bits, so it never wraps.
[[nodiscard]] constexpr uint64_t SpaceRuleRequires(uint32_t required, uint64_t oldCopies) {
  return static_cast<uint64_t>(required) + oldCopies;
}

// The update may start exactly when what it needs fits in the free bytes.
[[nodiscard]] constexpr bool SpaceRuleAllows(uint32_t required, uint64_t oldCopies, uint32_t freeBytes) {
  return SpaceRuleRequires(required, oldCopies) <= freeBytes;
}

}  // namespace norv::upgrader
