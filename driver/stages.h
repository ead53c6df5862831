#pragma once

#include <string>

#include "driver/platform.h"

namespace norv::upgrader {

// Everything after the feeder has started: make room, find, verify and unpack
// the package, run the validator, the closing commands, and FinishUpgrade.
// Returns the program's exit status: 1 when the sequence reached its end, 0
// for an early stop.
[[nodiscard]] int RunUpgradeStages(DriverPlatform& platform, const std::string& feederPath);

// The validator's exit status from a system(3) status. A validator killed by
// signal N gives 128 + N, the number a shell reports for it, so the log reads
// the same whether or not the shell ran the validator as its own child. -1
// (no shell could be started) stays -1.
[[nodiscard]] int ValidatorExitStatus(int systemStatus);

}  // namespace norv::upgrader
