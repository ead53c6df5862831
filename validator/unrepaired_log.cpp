/*
 * Walks the remaining differences and logs one error per path; the set keeps a path that appears
 * in several differences from being reported twice.
 */
#include "validator/unrepaired_log.h"

#include <syslog.h>

#include <set>
#include <string>

#include "validator/differences.h"
#include "validator/log.h"

namespace norv::upgrader {

void LogUnrepaired(const Validator& validator, bool onlyFailed) {
  std::set<std::string> logged;
  for (const Difference& difference : Differences(validator)) {
    std::string reason = validator.RepairFailure(difference.path);
    if ((onlyFailed && reason.empty()) || !logged.insert(difference.path).second) {
      continue;
    }
    // With no recorded reason, fall back to the text the difference carries.
    if (reason.empty()) {
      reason = difference.unrepairedReason;
    }
    Log(LOG_ERR, "Unable to repair %s: %s\n", difference.path.c_str(), reason.c_str());
  }
}

}  // namespace norv::upgrader
