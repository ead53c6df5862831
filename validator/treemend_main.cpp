#include "validator/treemend_main.h"

#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fsutils.h"
#include "common/temporary_names.h"
#include "common/version.h"
#include "validator/base_version.h"
#include "validator/check_mode.h"
#include "validator/log.h"
#include "validator/package_database.h"
#include "validator/run_result.h"
#include "validator/space_rule.h"
#include "validator/treemend_options.h"
#include "validator/unrepaired_log.h"
#include "validator/validate_all.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kMisuse = 2;  // a command line with options that does not fit the usage

// Where the run's outcome goes, if anywhere: the option, else the environment.
constexpr char kResultFileVariable[] = "TREEMEND_RESULT_FILE";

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

// Ends the run in outcome's stage with status 1; error says why.
int Stop(RunOutcome& outcome, const std::string& error) {
  outcome.error = error;
  return kFailure;
}

// The device run: validation, the space rule and the repair.
int Mend(const std::string& program, const std::vector<std::string>& operands,
         const std::function<void()>& beforeRepair, RunOutcome& outcome) {
  Log(LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n");
  if (operands.empty()) {
    Log(LOG_ERR, "%s: No filesystem db specified\n", program.c_str());
    return Stop(outcome, "No filesystem db specified");
  }
  const std::string& databasePath = operands[0];
  if (!utils::FileExists(databasePath)) {
    Log(LOG_ERR, "Unable to find database\n");
    return Stop(outcome, "Unable to find database");
  }
  Connection db;
  if (!OpenPackageDatabase(databasePath, db)) {
    Log(LOG_ERR, "Error opening packageDB");
    return Stop(outcome, "Error opening packageDB");
  }

  Validator& validator = outcome.validator.emplace(db.get(), false);
  outcome.stage = MendStage::kValidation;
  Log(LOG_INFO, "Beginning filesystem validation\n");
  std::string why;
  if (!ValidateAll(validator, db.get(), why)) {
    Log(LOG_ERR, "Unable to validate filesystem for repair\n");
    Log(LOG_DEBUG, "SQL Error: %s\n", why.c_str());
    return Stop(outcome, "Unable to validate filesystem for repair: " + why);
  }
  // A delta for another version would leave files it has no content for.
  // Only our builder writes deltas: elsewhere an empty content is just a
  // file whose write fails.
  if (validator.OurFormat() && !RequireBaseVersion(db.get(), validator.FilesToWrite())) {
    return kFailure;
  }

  outcome.stage = MendStage::kSpace;
  uint32_t freeBytes = 0;
  if (!utils::MountFreeSpace("/", freeBytes)) {
    Log(LOG_ERR, "Unable to calculate free space\n");
    return Stop(outcome, "Unable to calculate free space");
  }
  const uint64_t required = SpaceRuleRequires(validator.SpaceRequired(), validator.OldCopiesHeld());
  const bool allowed = SpaceRuleAllows(validator.SpaceRequired(), validator.OldCopiesHeld(), freeBytes);
  outcome.space = SpaceFacts{true, freeBytes, required, allowed};
  if (!allowed) {
    Log(LOG_ERR, "Not enough free space to update file system\n");
    Log(LOG_ERR, "Space Free: %u\n Space Required: %llu\n", freeBytes, static_cast<unsigned long long>(required));
    return Stop(outcome, "Not enough free space to update file system");
  }

  // I11: nothing has changed before this point.
  if (beforeRepair) {
    beforeRepair();
  }
  outcome.stage = MendStage::kRepair;
  Log(LOG_INFO, "Beginning filesystem update\n");
  if (!Repair(validator, db.get())) {
    LogUnrepaired(validator, true);
    return Stop(outcome, std::string("A repair pass failed: ") + sqlite3_errmsg(db.get()));
  }
  outcome.stage = MendStage::kFinished;
  LogUnrepaired(validator, false);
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

// The file named by the option or the environment; "" for none.
std::string ResultFileFor(const TreemendOptions& options) {
  if (!options.resultFile.empty()) {
    return options.resultFile;
  }
  const char* named = std::getenv(kResultFileVariable);  // NOLINT(concurrency-mt-unsafe): single-threaded
  return named != nullptr ? named : "";
}

}  // namespace

int TreemendMain(const std::vector<std::string>& args, const std::function<void()>& beforeRepair) {
  io::SetTemporaryTag("treemend");
  const std::string program = args.empty() ? "treemend" : args[0];
  std::vector<std::string> arguments;
  if (!args.empty()) {
    arguments.assign(args.begin() + 1, args.end());
  }
  TreemendOptions options;
  std::string error;
  if (!ParseTreemendOptions(arguments, options, error)) {
    const std::string text = program + ": " + error + "\n" + TreemendUsage(program);
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    return kMisuse;
  }
  if (options.help || options.version) {
    const std::string text = options.help ? TreemendUsage(program) : std::string("treemend ") + kProductVersion + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    return kSuccess;
  }
  if (options.check) {
    return RunCheck(options.operands[0], options.json);
  }

  RunOutcome outcome;
  outcome.exitStatus = Mend(program, options.operands, beforeRepair, outcome);
  const std::string resultFile = ResultFileFor(options);
  if (!resultFile.empty() && !WriteResultFile(resultFile, RunResultJson(outcome), error)) {
    Log(LOG_ERR, "Unable to write the result file %s: %s\n", resultFile.c_str(), error.c_str());
  }
  return outcome.exitStatus;
}

}  // namespace norv::upgrader
