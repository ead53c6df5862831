#pragma once

#include <cstdint>
#include <string>

namespace norv::upgrader {

// The command that removes stale uploads ("ud..." entries directly in /tmp/)
// except those whose name continues with the current thousand-second number
// N = now / 1000 or its neighbours N - 1 and N + 1 (32-bit unsigned, so they
// wrap). Names travel NUL-separated, so blanks or newlines in a planted name
// cannot make rm remove anything else.
[[nodiscard]] std::string PurgeCommand(uint32_t now);

}  // namespace norv::upgrader
