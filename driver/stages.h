#pragma once

#include <string>

#include "device/device.h"
#include "driver/package_trust.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// Everything after the feeder has started: make room, find, verify and unpack
// the package, run the validator, the closing commands, and FinishUpgrade
// with the record of the run, which it fills in as it goes. Returns the
// program's exit status: 1 when the sequence reached its end, 0 for an early
// stop. loadTrust decides what the device trusts packages for.
[[nodiscard]] int RunUpgradeStages(Device& platform, const std::string& feederPath, RunRecord& record,
                                   TrustLoader loadTrust = LoadPackageTrust);

}  // namespace norv::upgrader
