#include "driver/finish.h"

#include <syslog.h>

#include "device/system_device.h"
#include "driver/feeder_argument.h"
#include "driver/feeder_commands.h"
#include "driver/progress_file.h"

namespace norv::upgrader {

namespace {

// I13: every run ends here; the feeder is stopped and the watchdog daemon started.
int Finish(Device& platform, const std::string& feederPath, int exitCode, const RunRecord* record) {
  (void)platform.RunCommand("journalctl --flush");
  // Before the feeder is stopped: from then on the watchdog waits for its daemon.
  std::string reason;
  if (record != nullptr && !platform.WriteRunRecord(RunRecordDocument(*record, platform.Now(), exitCode), reason)) {
    platform.Log(LOG_ERR, "Unable to write run record " + reason + "\n");
  }
  if (record != nullptr) {
    EndProgress(platform);
  }
  platform.Sync();
  if (IsFeederPath(feederPath)) {
    (void)platform.RunCommand(FeederKillCommand(feederPath));
    platform.Unlink(feederPath);
  }
  (void)platform.RunCommand("watchdog /dev/watchdog -T 5");
  return exitCode;
}

}  // namespace

int FinishUpgrade(Device& platform, const std::string& feederPath, int exitCode) {
  return Finish(platform, feederPath, exitCode, nullptr);
}

int FinishUpgrade(Device& platform, const std::string& feederPath, int exitCode, const RunRecord& record) {
  return Finish(platform, feederPath, exitCode, &record);
}

int FinishUpgrade(const std::string& feederPath, int exitCode) {
  return FinishUpgrade(ThisDevice(), feederPath, exitCode);
}

}  // namespace norv::upgrader
