/*
 * Ends a run early but in order once a stop signal is noted: steps are no longer started, and
 * FinishInterrupted puts the signal in the record before the closing steps.
 */
#include "driver/interruption.h"

#include <syslog.h>

#include "driver/finish.h"

namespace norv::upgrader {

bool Interrupted(Device& platform) { return platform.StopSignal() != 0; }

bool RunStep(Device& platform, const std::string& command) {
  if (Interrupted(platform)) {
    return false;
  }
  (void)platform.RunCommand(command);
  // The command's own result plays no part: a failed command still gives true.
  return !Interrupted(platform);
}

int FinishInterrupted(Device& platform, const std::string& feederPath, RunRecord& record) {
  record.reason = "Upgrade interrupted by signal " + std::to_string(platform.StopSignal());
  platform.Log(LOG_ERR, record.reason + "\n");
  return FinishUpgrade(platform, feederPath, 0, record);
}

}  // namespace norv::upgrader
