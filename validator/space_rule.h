#pragma once

#include <cstdint>

namespace norv::upgrader {

// The update may start only when 1.2 x (required + largestWrite) <= freeBytes:
// required is the estimated growth, largestWrite the largest file to be
// written (old and new copies coexist while it is replaced), and the 1.2 a
// reserve. Exact: compared as 6 x (required + largestWrite) <= 5 x freeBytes.
[[nodiscard]] constexpr bool SpaceRuleAllows(uint32_t required, uint32_t largestWrite, uint32_t freeBytes) {
  uint64_t needed = static_cast<uint64_t>(required) + largestWrite;
  return 6 * needed <= 5 * static_cast<uint64_t>(freeBytes);
}

// The free bytes the rule asks for, 1.2 x (required + largestWrite) rounded
// up: the update goes ahead exactly when freeBytes is at least this.
[[nodiscard]] constexpr uint64_t SpaceRuleRequires(uint32_t required, uint32_t largestWrite) {
  uint64_t needed = static_cast<uint64_t>(required) + largestWrite;
  return (6 * needed + 4) / 5;
}

}  // namespace norv::upgrader
