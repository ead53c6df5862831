#pragma once

#include <string>
#include <vector>

#include "driver/platform.h"

namespace norv::upgrader {

// The whole run of fwpilot. args[0] is the program name, args[1] the path of
// the watchdog feeder; further arguments are ignored. Returns the exit status.
[[nodiscard]] int DriverMain(const std::vector<std::string>& args);
[[nodiscard]] int DriverMain(DriverPlatform& platform, const std::vector<std::string>& args);

// Marker files, stop request to the service manager, purge of stale uploads,
// feeder started in the background.
void PrepareDevice(DriverPlatform& platform, const std::string& feederPath);

}  // namespace norv::upgrader
