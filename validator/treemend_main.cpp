#include "validator/treemend_main.h"

#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/fsutils.h"
#include "common/temporary_names.h"
#include "validator/base_version.h"
#include "validator/log.h"
#include "validator/package_database.h"
#include "validator/space_rule.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Checks the tables, then runs the validation passes in order, stopping at
// the first that fails; why then says what failed.
bool Validate(Validator& validator, sqlite3* db, std::string& why) {
  if (!RequirePlainTables(db, why)) {
    return false;
  }
  if (!validator.ValidateDirectories() || !validator.ValidateFiles() || !validator.ValidateLinks()) {
    why = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// Logs the outcome of one repair pass.
bool Passed(bool ok, sqlite3* db, const char* doneMessage, const char* errorFormat) {
  if (!ok) {
    Log(LOG_DEBUG, errorFormat, sqlite3_errmsg(db));
    return false;
  }
  Log(LOG_INFO, "%s", doneMessage);
  return true;
}

// Runs the repair passes in order, stopping at the first that fails:
// directories, kernel modules before the other files, links last.
bool Repair(Validator& validator, sqlite3* db) {
  return Passed(validator.RepairDirectories(), db, "Updated directory structure\n", "SQL Error: %s\n") &&
         Passed(validator.RepairFiles("/lib/modules/"), db, "Updated new kernel modules\n", "SQL Error: %s") &&
         Passed(validator.RepairFiles(), db, "Updated filesystem\n", "SQL Error: %s") &&
         Passed(validator.RepairLinks(), db, "Updated links within filesystem\n", "SQL Error: %s\n");
}

}  // namespace

int TreemendMain(const std::vector<std::string>& args) {
  io::SetTemporaryTag("treemend");
  Log(LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n");
  if (args.size() < 2) {
    Log(LOG_ERR, "%s: No filesystem db specified\n", args.empty() ? "treemend" : args[0].c_str());
    return kFailure;
  }
  const std::string& databasePath = args[1];
  if (!utils::FileExists(databasePath)) {
    Log(LOG_ERR, "Unable to find database\n");
    return kFailure;
  }
  Connection db;
  if (!OpenPackageDatabase(databasePath, db)) {
    Log(LOG_ERR, "Error opening packageDB");
    return kFailure;
  }

  Validator validator(db.get(), false);
  Log(LOG_INFO, "Beginning filesystem validation\n");
  std::string why;
  if (!Validate(validator, db.get(), why)) {
    Log(LOG_ERR, "Unable to validate filesystem for repair\n");
    Log(LOG_DEBUG, "SQL Error: %s\n", why.c_str());
    return kFailure;
  }
  // A delta for another version would leave files it has no content for.
  if (!RequireBaseVersion(db.get(), validator.FilesToWrite())) {
    return kFailure;
  }

  uint32_t freeBytes = 0;
  if (!utils::MountFreeSpace("/", freeBytes)) {
    Log(LOG_ERR, "Unable to calculate free space\n");
    return kFailure;
  }
  if (!SpaceRuleAllows(validator.SpaceRequired(), validator.LargestWrite(), freeBytes)) {
    Log(LOG_ERR, "Not enough free space to update file system\n");
    Log(LOG_ERR, "Space Free: %u\n Space Required: %u\n", freeBytes,
        SpaceNeeded(validator.SpaceRequired(), validator.LargestWrite()));
    return kFailure;
  }

  Log(LOG_INFO, "Beginning filesystem update\n");
  if (!Repair(validator, db.get())) {
    return kFailure;
  }
  validator.Report();
  db.reset();
  ::sync();
  if (!validator.Complete()) {
    Log(LOG_ERR, "Filesystem update incomplete\n");
    return kFailure;
  }
  Log(LOG_INFO, "Updated system\n");
  return kSuccess;
}

}  // namespace norv::upgrader
