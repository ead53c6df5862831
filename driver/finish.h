#pragma once

#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// The closing steps of every run: flush the journal, sync, kill and delete
// the watchdog feeder, start the device's watchdog daemon. Returns exitCode.
// An empty feeder path means no feeder was started; any other text that is
// not a feeder path (IsFeederPath) is neither killed nor deleted. A stop
// signal does not cut these steps short.
[[nodiscard]] int FinishUpgrade(Device& platform, const std::string& feederPath, int exitCode);
[[nodiscard]] int FinishUpgrade(const std::string& feederPath, int exitCode);

// The same for a run that had its feeder argument: once the journal is
// flushed, the record of the run, ending now, is written (a failure is
// logged and changes nothing else).
[[nodiscard]] int FinishUpgrade(Device& platform, const std::string& feederPath, int exitCode, const RunRecord& record);

}  // namespace norv::upgrader
