/*
 * Publishes where a run stands as a JSON document in a state file. EnterStage updates the record
 * and calls ShowProgress, which builds the whole document anew from the record, the clock and the
 * validator's figures; EndProgress removes the file.
 */
#include "driver/progress_file.h"

#include <syslog.h>

#include "common/json_writer.h"
#include "driver/validator_progress.h"

namespace norv::upgrader {
namespace {

// The layout of the progress document; raised when a member changes meaning.
constexpr uint64_t kProgressFormat = 2;

}  // namespace

std::string ProgressDocument(const RunRecord& record, int processId, uint32_t now, const ValidatorFigures* validator) {
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format").Number(kProgressFormat);
  json.Key("pid").SignedNumber(processId);
  json.Key("stage").String(DriverStageName(record.stage));
  json.Key("package");
  WritePackage(json, record);
  json.Key("start").String(UtcTimestamp(record.start));
  json.Key("updated").String(UtcTimestamp(now));
  json.Key("validator");
  // The key is written either way, with null when there are no figures, so a reader finds the same
  // top-level members in every document.
  if (validator == nullptr) {
    json.Null();
  } else {
    json.BeginObject();
    json.Key("stage").String(validator->stage);
    json.Key("entries_done").Number(validator->entriesDone);
    json.Key("entries_total").Number(validator->entriesTotal);
    json.Key("bytes_done").Number(validator->bytesDone);
    json.Key("bytes_total").Number(validator->bytesTotal);
    json.EndObject();
  }
  json.EndObject();
  return json.Text();
}

void ShowProgress(Device& platform, RunRecord& record, const ValidatorFigures* validator) {
  std::string reason;
  // The write stands first in the condition, so it is tried on every call, even after a failure;
  // the flag only keeps the warning from being repeated.
  if (!platform.WriteStateFile(StateFile::kProgress,
                               ProgressDocument(record, platform.ProcessId(), platform.Now(), validator), reason) &&
      !record.progressUnwritable) {
    record.progressUnwritable = true;
    platform.Log(LOG_WARNING, "Progress not shown: " + reason + "\n");
  }
}

void EnterStage(Device& platform, RunRecord& record, DriverStage stage) {
  // Must precede ShowProgress, which takes the stage from the record.
  record.stage = stage;
  ShowProgress(platform, record);
}

void EndProgress(Device& platform) { platform.RemoveStateFile(StateFile::kProgress); }

}  // namespace norv::upgrader
