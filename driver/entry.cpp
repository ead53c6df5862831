#include "driver/entry.h"

#include <syslog.h>

#include "driver/feeder_commands.h"
#include "driver/finish.h"
#include "driver/purge_command.h"
#include "driver/stages.h"

namespace norv::upgrader {

void PrepareDevice(DriverPlatform& platform, const std::string& feederPath) {
  (void)platform.RunCommand("touch /etc/upgrade_started");
  (void)platform.RunCommand("touch /tmp/ramdisk/quib-wait-during-startup");
  platform.Sleep(1);
  platform.Sync();
  (void)platform.RunCommand("pkill -SIGINT service-manager");
  (void)platform.RunCommand(PurgeCommand(platform.Now()));
  (void)platform.RunCommand(FeederStartCommand(feederPath));
}

int DriverMain(DriverPlatform& platform, const std::vector<std::string>& args) {
  platform.Log(LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n");
  if (args.size() < 2) {
    const std::string program = args.empty() ? std::string() : args[0];
    platform.Log(LOG_ERR, program + ": No watchdog provided\n");
    return FinishUpgrade(platform, std::string(), 0);
  }
  const std::string& feederPath = args[1];
  PrepareDevice(platform, feederPath);
  return RunUpgradeStages(platform, feederPath);
}

int DriverMain(const std::vector<std::string>& args) {
  SystemPlatform platform;
  return DriverMain(platform, args);
}

}  // namespace norv::upgrader
