#pragma once

#include <string>
#include <vector>

#include "device/device.h"
#include "driver/package_trust.h"

namespace norv::upgrader {

// The whole run of fwpilot. args[0] is the program name, args[1] the path of
// the watchdog feeder ("/tmp/NAME", IsFeederPath), or "--help" or
// "--version", which only print to standard output; further arguments are
// ignored. Returns the exit status. The first form also puts the process
// into its starting state (process_setup.h).
[[nodiscard]] int DriverMain(const std::vector<std::string>& args);
// The same on the device platform, with the trust loadTrust gives, and no
// change to the process's state.
[[nodiscard]] int DriverMain(Device& platform, const std::vector<std::string>& args,
                             TrustLoader loadTrust = LoadPackageTrust);

// Marker files, stop request to the service manager, purge of stale uploads,
// feeder started in the background. False when a stop signal cut it short.
[[nodiscard]] bool PrepareDevice(Device& platform, const std::string& feederPath);

}  // namespace norv::upgrader
