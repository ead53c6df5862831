/*
 * Runs a whole validation as a chain in which the first failure ends the work: format, tables and
 * paths first, then the refusals, then the four comparing passes.
 */
#include "validator/validate_all.h"

#include <vector>

#include "validator/database_preflight.h"
#include "validator/package_database.h"

namespace norv::upgrader {

bool ValidateAll(Validator& validator, sqlite3* db, std::string& why) {
  std::vector<std::string> deviceRecords;
  if (!validator.ReadFormat(why) || !RequirePlainTables(db, validator.OurFormat(), why, validator.FormatTwo()) ||
      !PreflightDatabase(db, validator.OurFormat(), deviceRecords, why) ||
      (validator.FormatTwo() && !PreflightRemoved(db, deviceRecords, why))) {
    return false;
  }
  // This must precede the passes: AddFinding drops other findings for a path already refused.
  for (const std::string& path : deviceRecords) {
    validator.RefuseEntry(path, kDeviceRecordsRefusal);
  }
  if (!validator.ValidateDirectories() || !validator.ValidateFiles() || !validator.ValidateLinks() ||
      !validator.ValidateRemoved()) {
    why = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
