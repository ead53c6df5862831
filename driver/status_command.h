#pragma once

#include <cstddef>

#include "device/device.h"

namespace norv::upgrader {

// The largest state file the status reader takes in.
inline constexpr size_t kStatusFileLimit = size_t{1} << 20;

// "fwpilot --status [--json]": the progress of the run going on, or, when
// none runs, the last run's record and what the device installed, as a few
// lines for people or (json) one JSON object (docs/status.md). Reads only;
// returns the exit status, 0.
[[nodiscard]] int ShowStatus(Device& platform, bool json);

}  // namespace norv::upgrader
