/*
 * Writes an error line for each path that still has an open finding, preferring the reason
 * recorded during the repair to the general one for that kind of repair.
 */
#include "validator/unrepaired_log.h"

#include <syslog.h>

#include <set>
#include <string>

#include "validator/finding.h"
#include "validator/log.h"

namespace norv::upgrader {

void LogUnrepaired(const Validator& validator, bool onlyFailed) {
  std::set<std::string> logged;
  for (const Finding* finding : OpenByPath(validator.Findings())) {
    std::string reason = validator.RepairFailure(finding->path);
    if ((onlyFailed && reason.empty()) || !logged.insert(finding->path).second) {
      continue;
    }
    // Not reached with onlyFailed, which skips entries without a reason above.
    if (reason.empty()) {
      reason = UnrepairedReason(finding->repair);
    }
    Log(LOG_ERR, "Unable to repair %s: %s\n", finding->path.c_str(), reason.c_str());
  }
}

}  // namespace norv::upgrader
