#pragma once

#include <string>

namespace norv::upgrader {

// True when the argument names a feeder that fwpilot may start, kill and
// delete: "/tmp/" followed by a non-empty name that holds no "/", is not "."
// or "..", and does not start with "-" (so that pkill never reads it as an
// option).
[[nodiscard]] bool IsFeederPath(const std::string& argument);

}  // namespace norv::upgrader
