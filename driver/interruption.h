#pragma once

#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// A stop signal ends the run between two steps: the command that runs when
// it arrives goes to its end, nothing after it is started, and the run
// finishes as an early stop.

// Runs the command unless a stop signal has already arrived. True when the
// run may go on: no stop signal before or during the command.
[[nodiscard]] bool RunStep(Device& platform, const std::string& command);

// True once a stop signal has arrived.
[[nodiscard]] bool Interrupted(Device& platform);

// The early stop for a signal: logs "Upgrade interrupted by signal N",
// which the record keeps as its reason, and finishes with the feeder path
// and exit code 0. The start marker stays.
[[nodiscard]] int FinishInterrupted(Device& platform, const std::string& feederPath, RunRecord& record);

}  // namespace norv::upgrader
