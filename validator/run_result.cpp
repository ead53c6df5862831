/*
 * Builds the JSON result document of a repair run and puts finished text on disk. RunResultJson
 * opens the top-level object and hands its one writer to the helpers, which add their members to
 * it, so the order of calls is the order of the keys. A run that stopped before it had a validator
 * goes through the same calls with an empty one. WriteResultFile knows nothing of the document: it
 * takes any text.
 */
#include "validator/run_result.h"

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/version.h"
#include "validator/change_account.h"
#include "validator/finding.h"

namespace norv::upgrader {
namespace {

// "error_detail": what a stop of this code tells beyond its text; null for
// the others.
void WriteStopDetail(io::JsonWriter& json, const RunOutcome& outcome) {
  // The key is out before the code is looked at, so each branch must write exactly one value, the
  // last one null.
  json.Key("error_detail");
  const std::string& code = outcome.errorCode;
  if (code == kStopNotAtBase) {
    json.BeginObject();
    json.Key("files").Number(outcome.detail.notAtBase.count);
    json.Key("first").String(outcome.detail.notAtBase.first);
    json.EndObject();
  } else if (code == kStopNoSpace) {
    json.BeginObject();
    json.Key("free").Number(outcome.space.freeBytes);
    json.Key("required").Number(outcome.space.required);
    json.EndObject();
  } else if (code == kStopDatabaseUnusable) {
    json.BeginObject();
    json.Key("reason").String(outcome.detail.reason);
    json.EndObject();
  } else if (code == kStopIncompatible) {
    json.BeginObject();
    json.Key("reason").String(outcome.detail.reason);
    json.Key("device_product");
    // Only an absent product becomes null here; a present but empty one is written as an empty
    // string.
    if (outcome.detail.deviceProduct.has_value()) {
      json.String(*outcome.detail.deviceProduct);
    } else {
      json.Null();
    }
    json.Key("package_product").StringOrNull(outcome.detail.packageProduct);
    json.EndObject();
  } else {
    json.Null();
  }
}

}  // namespace

const char* StageName(MendStage stage) {
  switch (stage) {
    case MendStage::kDatabase:
      return "database";
    case MendStage::kValidation:
      return "validation";
    case MendStage::kSpace:
      return "space";
    case MendStage::kRepair:
      return "repair";
    case MendStage::kFinished:
      return "finished";
  }
  // Reached only when stage holds a value that is none of the enumerators.
  return "database";
}

// Adds members to the object the caller has open; it neither begins nor ends one.
void WriteStateDigests(io::JsonWriter& json, const format::PackageFacts& facts) {
  json.Key("produced_state").StringOrNull(facts.producedState);
  json.Key("needed_state").StringOrNull(facts.neededState);
}

std::string RunResultJson(const RunOutcome& outcome) {
  const Validator none(nullptr, false);  // before the database was opened: nothing checked
  const Validator& validator = outcome.validator.has_value() ? *outcome.validator : none;
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format_version").Number(2);
  json.Key("version").String(kProductVersion);
  json.Key("stage").String(StageName(outcome.stage));
  // Reaching the last stage is not enough: a finished run whose validator is not complete still
  // gives false.
  json.Key("complete").Bool(outcome.stage == MendStage::kFinished && validator.Complete());
  json.Key("exit_status").SignedNumber(outcome.exitStatus);
  json.Key("error").StringOrNull(outcome.error);
  json.Key("error_code").StringOrNull(outcome.errorCode);
  WriteStopDetail(json, outcome);
  WriteValidatorFacts(json, validator, "remaining", OpenByPath(validator.Findings()), outcome.space);
  WriteChanges(json, validator);
  WriteStateDigests(json, outcome.facts);
  json.EndObject();
  return json.Text();
}

// I6: the result file is replaced whole, never written through a link.
bool WriteResultFile(const std::string& path, const std::string& text, std::string& why) {
  io::AtomicFile file;
  // The first step to fail skips the rest, so Commit runs only after the mode is set and the text
  // written.
  if (!file.Create(path, 0600) || !file.SetOwnerAndMode(static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0600) ||
      !file.Write(text.data(), text.size()) || !file.Commit(true)) {
    // Read errno before returning: the destructor of file runs after this and may change it.
    why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
