#include "driver/purge_command.h"

namespace norv::upgrader {

// I14: only stale ud* entries directly in /tmp/, their names NUL-separated.
std::string PurgeCommand(uint32_t now) {
  const uint32_t n = now / 1000;
  const uint32_t previous = n - 1;
  const uint32_t next = n + 1;
  return "find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud" + std::to_string(n) + "*\" ! -name \"ud" +
         std::to_string(previous) + "*\" ! -name \"ud" + std::to_string(next) + "*\" -print0 | xargs -0 rm -rf";
}

}  // namespace norv::upgrader
