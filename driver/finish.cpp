#include "driver/finish.h"

#include "driver/feeder_argument.h"
#include "driver/feeder_commands.h"

namespace norv::upgrader {

int FinishUpgrade(DriverPlatform& platform, const std::string& feederPath, int exitCode) {
  (void)platform.RunCommand("journalctl --flush");
  platform.Sync();
  if (IsFeederPath(feederPath)) {
    (void)platform.RunCommand(FeederKillCommand(feederPath));
    platform.Unlink(feederPath);
  }
  (void)platform.RunCommand("watchdog /dev/watchdog -T 5");
  return exitCode;
}

int FinishUpgrade(const std::string& feederPath, int exitCode) {
  SystemPlatform platform;
  return FinishUpgrade(platform, feederPath, exitCode);
}

}  // namespace norv::upgrader
