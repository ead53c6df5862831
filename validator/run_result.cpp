#include "validator/run_result.h"

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/version.h"
#include "validator/finding.h"

namespace norv::upgrader {
namespace {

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
  return "database";
}

}  // namespace

std::string RunResultJson(const RunOutcome& outcome) {
  const Validator none(nullptr, false);  // before the database was opened: nothing checked
  const Validator& validator = outcome.validator.has_value() ? *outcome.validator : none;
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format_version").Number(1);
  json.Key("version").String(kProductVersion);
  json.Key("stage").String(StageName(outcome.stage));
  json.Key("complete").Bool(outcome.stage == MendStage::kFinished && validator.Complete());
  json.Key("exit_status").SignedNumber(outcome.exitStatus);
  json.Key("error");
  if (outcome.error.empty()) {
    json.Null();
  } else {
    json.String(outcome.error);
  }
  WriteValidatorFacts(json, validator, "remaining", OpenByPath(validator.Findings()), outcome.space);
  json.EndObject();
  return json.Text();
}

bool WriteResultFile(const std::string& path, const std::string& text, std::string& why) {
  io::AtomicFile file;
  if (!file.Create(path, 0600) || !file.SetOwnerAndMode(static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0600) ||
      !file.Write(text.data(), text.size()) || !file.Commit(true)) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
