#pragma once

#include <optional>
#include <string>

#include "format/package_facts.h"
#include "validator/base_version.h"
#include "validator/facts_json.h"
#include "validator/validator.h"

namespace norv::upgrader {

// How far a repair run got: it stops in the stage it is in when that fails.
enum class MendStage { kDatabase, kValidation, kSpace, kRepair, kFinished };
// "database", "validation", "space", "repair", "finished".
[[nodiscard]] const char* StageName(MendStage stage);

// The stop codes of the result file (docs/treemend-check.md): stable words
// for a program to act on, beside the text meant for people.
inline constexpr char kStopNoDatabaseGiven[] = "no-database-given";
inline constexpr char kStopDatabaseMissing[] = "database-missing";
inline constexpr char kStopDatabaseUnopenable[] = "database-unopenable";
inline constexpr char kStopDatabaseUnusable[] = "database-unusable";
inline constexpr char kStopIncompatible[] = "incompatible";
inline constexpr char kStopNotAtBase[] = "not-at-base";
inline constexpr char kStopSpaceUnmeasured[] = "space-unmeasured";
inline constexpr char kStopNoSpace[] = "no-space";
inline constexpr char kStopRepairFailed[] = "repair-failed";

// What the result file tells beside a stop's text, by its code.
struct StopDetail {
  MissingContent notAtBase;  // "not-at-base": the files without content
  std::string reason;        // "database-unusable", "incompatible": why
  // "incompatible": the products compared (none: not named).
  std::optional<std::string> deviceProduct;
  std::string packageProduct;
};

// The outcome of one repair run, for the result file (docs/treemend-check.md).
struct RunOutcome {
  MendStage stage = MendStage::kDatabase;
  int exitStatus = 1;
  std::string error;      // why the run stopped early; empty when it did not
  std::string errorCode;  // the same, as a stable word; empty with error
  StopDetail detail;
  format::PackageFacts facts;          // a marked database's, once read
  std::optional<Validator> validator;  // from the opening of the database on
  SpaceFacts space;
};

// The result document of outcome.
[[nodiscard]] std::string RunResultJson(const RunOutcome& outcome);

// "produced_state" and "needed_state", each null when not recorded.
void WriteStateDigests(io::JsonWriter& json, const format::PackageFacts& facts);

// Writes text to path as a whole or not at all: a temporary beside it,
// created 0600, is renamed over path, so a reader sees the old file or the
// new one, and a link at path is replaced, never written through. False
// with why saying what failed.
[[nodiscard]] bool WriteResultFile(const std::string& path, const std::string& text, std::string& why);

}  // namespace norv::upgrader
