#pragma once

#include <cstdint>
#include <string>

// Handing a checked upload to fwpilot: the watchdog feeder installed fresh
// from the image, then fwpilot started in a transient unit of its own, so
// that what it leaves running survives the fetcher's service ending.
namespace norv::fetch {

// Copies /usr/lib/fwpilot/NAME to /tmp/NAME as a new file (O_EXCL,
// O_NOFOLLOW), owned by root, mode 0700. Whatever stood at /tmp/NAME before
// is removed first and never opened: it may be another user's. feederPath is
// written only on success.
[[nodiscard]] bool InstallFeeder(const std::string& name, std::string& feederPath, std::string& error);

// Runs systemd-run --unit=fwpilot-upgrade-<now> --property=KillMode=process
// --collect FWPILOT FEEDER and waits for it to have started the unit. The
// watchdog daemon fwpilot leaves running outlives the unit.
[[nodiscard]] bool StartDriver(const std::string& fwpilot, const std::string& feederPath, int64_t now,
                               std::string& error);

}  // namespace norv::fetch
