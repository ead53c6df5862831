#include "validator/treemend_main.h"

#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/fsutils.h"
#include "common/temporary_names.h"
#include "common/version.h"
#include "format/database_uri.h"
#include "format/format_names.h"
#include "format/package_facts.h"
#include "signature/compatibility.h"
#include "validator/base_version.h"
#include "validator/change_account.h"
#include "validator/check_mode.h"
#include "validator/installed_state.h"
#include "validator/log.h"
#include "validator/package_database.h"
#include "validator/product_file.h"

#include "validator/progress_report.h"
#include "validator/run_result.h"
#include "validator/space_rule.h"
#include "validator/thin_merge.h"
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
// directories, kernel modules before the other files, links, then the
// removal of what the new tree lacks.
bool Repair(Validator& validator, sqlite3* db) {
  return Passed(validator.RepairDirectories(), db, "Updated directory structure\n", "SQL Error: %s\n") &&
         Passed(validator.RepairFiles("/lib/modules/"), db, "Updated new kernel modules\n", "SQL Error: %s") &&
         Passed(validator.RepairFiles(), db, "Updated filesystem\n", "SQL Error: %s") &&
         Passed(validator.RepairLinks(), db, "Updated links within filesystem\n", "SQL Error: %s\n") &&
         validator.RemoveDropped();
}

// Ends the run in outcome's stage with status 1; error says why, code is
// its stable word.
int Stop(RunOutcome& outcome, const char* code, const std::string& error) {
  outcome.error = error;
  outcome.errorCode = code;
  return kFailure;
}

// Reads a marked database's facts and refuses a package for another
// product than the device's, before anything changes. The signed
// statement's product is the database's (the builder writes both), so a
// signed package meets the same check here as it met in the driver.
bool ProductAllowed(Validator& validator, sqlite3* db, RunOutcome& outcome) {
  std::string why;
  if (!validator.ReadFormat(why)) {
    return true;  // the validation reads the mark again and says why it cannot
  }
  if (!validator.OurFormat()) {
    return true;  // a database of another builder names no product
  }
  if (!format::ReadPackageFacts(db, outcome.facts, why)) {
    Log(LOG_ERR, "Unable to validate filesystem for repair\n");
    outcome.detail.reason = why;
    (void)Stop(outcome, kStopDatabaseUnusable, "Unable to validate filesystem for repair: " + why);
    return false;
  }
  std::optional<std::string> device;
  std::string reason;
  if (!signature::ReadDeviceProduct(DeviceProductFile(), device, why)) {
    reason = "not compatible: " + why;
  } else if (signature::Compatible(device, outcome.facts.compatible, reason)) {
    return true;
  }
  Log(LOG_ERR, "Package refused: %s\n", reason.c_str());
  outcome.detail.reason = reason;
  outcome.detail.deviceProduct = device;
  outcome.detail.packageProduct = outcome.facts.compatible;
  (void)Stop(outcome, kStopIncompatible, "Package refused: " + reason);
  return false;
}

// Ends the run with the not-at-base refusal, saying why.
int NotAtBase(RunOutcome& outcome, const std::string& why) {
  const std::string line = "Device is not at the base version of this package: " + why;
  PrintLine(line);
  Log(LOG_ERR, "%s\n", line.c_str());
  return Stop(outcome, kStopNotAtBase, line);
}

int Unusable(RunOutcome& outcome, const std::string& why) {
  Log(LOG_ERR, "Unable to validate filesystem for repair\n");
  Log(LOG_DEBUG, "SQL Error: %s\n", why.c_str());
  outcome.detail.reason = why;
  return Stop(outcome, kStopDatabaseUnusable, "Unable to validate filesystem for repair: " + why);
}

// A thin delta holds only what changed since its base: it is taken only by
// a device whose installed state is that base (or already the result, after
// a cut before the run ended), merged with that state into the database the
// run then reads in its place (db, outcome's validator and usedUri follow).
// kSuccess when merged; otherwise the run's status, nothing changed.
int TakeThinDelta(const std::string& databasePath, const std::string& statePath, Connection& db, MergedDatabase& merged,
                  std::string& usedUri, RunOutcome& outcome) {
  std::string why;
  if (!RequirePlainTables(db.get(), true, why, true)) {
    return Unusable(outcome, why);
  }
  std::string installed;
  if (statePath.empty() || !ReadInstalledStateDigest(statePath, installed, why)) {
    return NotAtBase(outcome, "it keeps no installed state, which a thin delta needs");
  }
  if (installed != outcome.facts.neededState && installed != outcome.facts.producedState) {
    return NotAtBase(outcome,
                     "its installed state is " + installed + ", the package needs " + outcome.facts.neededState);
  }
  Connection opened;
  if (!merged.Merge(db.get(), databasePath, outcome.facts, statePath, why) || !OpenDatabaseUri(merged.Uri(), opened)) {
    return Unusable(outcome, why.empty() ? "cannot open the merged database" : why);
  }
  Log(LOG_INFO, "Merged the thin delta with the installed state %s\n", merged.InMemory() ? "in memory" : "on disk");
  outcome.validator.emplace(opened.get(), false);
  db = std::move(opened);
  usedUri = merged.Uri();
  return kSuccess;
}

// The device run: validation, the space rule and the repair.
int Mend(const std::string& program, const std::vector<std::string>& operands,
         const std::function<void()>& beforeRepair, const std::string& statePath, RunOutcome& outcome,
         ProgressReport& progress) {
  Log(LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n");
  if (operands.empty()) {
    Log(LOG_ERR, "%s: No filesystem db specified\n", program.c_str());
    return Stop(outcome, kStopNoDatabaseGiven, "No filesystem db specified");
  }
  const std::string& databasePath = operands[0];
  if (!utils::FileExists(databasePath)) {
    Log(LOG_ERR, "Unable to find database\n");
    return Stop(outcome, kStopDatabaseMissing, "Unable to find database");
  }
  Connection db;
  if (!OpenPackageDatabase(databasePath, db)) {
    Log(LOG_ERR, "Error opening packageDB");
    return Stop(outcome, kStopDatabaseUnopenable, "Error opening packageDB");
  }

  if (!ProductAllowed(outcome.validator.emplace(db.get(), false), db.get(), outcome)) {
    return kFailure;
  }
  MergedDatabase merged;
  std::string usedUri = format::DatabaseUri(databasePath, "immutable=1");
  if (outcome.validator->FormatTwo() && outcome.facts.Thin()) {
    if (const int status = TakeThinDelta(databasePath, statePath, db, merged, usedUri, outcome); status != kSuccess) {
      return status;
    }
  }
  Validator& validator = *outcome.validator;
  outcome.stage = MendStage::kValidation;
  progress.Stage(StageName(outcome.stage), nullptr);
  Log(LOG_INFO, "Beginning filesystem validation\n");
  std::string why;
  if (!ValidateAll(validator, db.get(), why)) {
    Log(LOG_ERR, "Unable to validate filesystem for repair\n");
    Log(LOG_DEBUG, "SQL Error: %s\n", why.c_str());
    outcome.detail.reason = why;
    return Stop(outcome, kStopDatabaseUnusable, "Unable to validate filesystem for repair: " + why);
  }
  // A delta for another version would leave files it has no content for.
  switch (CheckBaseVersion(db.get(), validator, outcome.detail.notAtBase)) {
    case BaseCheck::kAtBase:
      break;
    case BaseCheck::kNotAtBase: {
      const std::string line = NotAtBaseLine(outcome.detail.notAtBase);
      PrintLine(line);
      Log(LOG_ERR, "%s\n", line.c_str());
      return Stop(outcome, kStopNotAtBase, line);
    }
    case BaseCheck::kLookupFailed:
      Log(LOG_ERR, "Unable to validate filesystem for repair\n");
      Log(LOG_DEBUG, "SQL Error: %s\n", sqlite3_errmsg(db.get()));
      outcome.detail.reason = sqlite3_errmsg(db.get());
      return Stop(outcome, kStopDatabaseUnusable,
                  std::string("Unable to validate filesystem for repair: ") + sqlite3_errmsg(db.get()));
  }

  outcome.stage = MendStage::kSpace;
  progress.Stage(StageName(outcome.stage), &validator);
  uint32_t freeBytes = 0;
  if (!utils::MountFreeSpace("/", freeBytes)) {
    Log(LOG_ERR, "Unable to calculate free space\n");
    return Stop(outcome, kStopSpaceUnmeasured, "Unable to calculate free space");
  }
  const uint64_t required = SpaceRuleRequires(validator.SpaceRequired(), validator.OldCopiesHeld());
  const bool allowed = SpaceRuleAllows(validator.SpaceRequired(), validator.OldCopiesHeld(), freeBytes);
  outcome.space = SpaceFacts{true, freeBytes, required, allowed};
  if (!allowed) {
    Log(LOG_ERR, "Not enough free space to update file system\n");
    Log(LOG_ERR, "Space Free: %u\n Space Required: %llu\n", freeBytes, static_cast<unsigned long long>(required));
    return Stop(outcome, kStopNoSpace, "Not enough free space to update file system");
  }

  // I11: nothing has changed before this point.
  if (beforeRepair) {
    beforeRepair();
  }
  outcome.stage = MendStage::kRepair;
  progress.Stage(StageName(outcome.stage), &validator);
  validator.ObserveProgress(&progress);
  Log(LOG_INFO, "Beginning filesystem update\n");
  if (!Repair(validator, db.get())) {
    validator.ObserveProgress(nullptr);
    LogUnrepaired(validator, true);
    LogChanges(validator);
    return Stop(outcome, kStopRepairFailed, std::string("A repair pass failed: ") + sqlite3_errmsg(db.get()));
  }
  validator.ObserveProgress(nullptr);
  outcome.stage = MendStage::kFinished;
  LogUnrepaired(validator, false);
  validator.Report();
  LogChanges(validator);
  // The next thin delta starts from what this run made.
  std::string why2;
  if (validator.Complete() && !statePath.empty() &&
      !KeepInstalledState(db.get(), validator.OurFormat(), usedUri, statePath, why2)) {
    Log(LOG_ERR, "Unable to keep the installed state: %s\n", why2.c_str());
  }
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

int TreemendMain(const std::vector<std::string>& args, const std::function<void()>& beforeRepair,
                 const std::string& installedState) {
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
  if (options.formats) {
    std::string text;
    for (const std::string& name : format::ReadableFormatNames()) {
      text += name + "\n";
    }
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFailure;
  }
  if (options.check) {
    return RunCheck(options.operands[0], options.json);
  }

  const int progressFd = ProgressReport::DescriptorFromEnvironment();
  if (progressFd >= 0) {
    // A reader that closes its end makes a write fail, not end the run.
    (void)std::signal(SIGPIPE, SIG_IGN);
  }
  ProgressReport progress(progressFd);
  progress.Stage(StageName(MendStage::kDatabase), nullptr);
  RunOutcome outcome;
  outcome.exitStatus = Mend(program, options.operands, beforeRepair, installedState, outcome, progress);
  progress.Stage(StageName(outcome.stage), outcome.validator ? &*outcome.validator : nullptr, true);
  const std::string resultFile = ResultFileFor(options);
  if (!resultFile.empty() && !WriteResultFile(resultFile, RunResultJson(outcome), error)) {
    Log(LOG_ERR, "Unable to write the result file %s: %s\n", resultFile.c_str(), error.c_str());
  }
  return outcome.exitStatus;
}

}  // namespace norv::upgrader
