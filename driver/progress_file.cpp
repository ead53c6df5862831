#include "driver/progress_file.h"

#include <syslog.h>

#include "common/json_writer.h"

namespace norv::upgrader {
namespace {

// The layout of the progress document; raised when a member changes meaning.
constexpr uint64_t kProgressFormat = 1;

}  // namespace

std::string ProgressDocument(const RunRecord& record, int processId, uint32_t now) {
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format").Number(kProgressFormat);
  json.Key("pid").SignedNumber(processId);
  json.Key("stage").String(DriverStageName(record.stage));
  json.Key("package");
  WritePackage(json, record);
  json.Key("start").String(UtcTimestamp(record.start));
  json.Key("updated").String(UtcTimestamp(now));
  json.EndObject();
  return json.Text();
}

void EnterStage(Device& platform, RunRecord& record, DriverStage stage) {
  record.stage = stage;
  std::string reason;
  if (!platform.WriteStateFile(StateFile::kProgress, ProgressDocument(record, platform.ProcessId(), platform.Now()),
                               reason) &&
      !record.progressUnwritable) {
    record.progressUnwritable = true;
    platform.Log(LOG_WARNING, "Progress not shown: " + reason + "\n");
  }
}

void EndProgress(Device& platform) { platform.RemoveStateFile(StateFile::kProgress); }

}  // namespace norv::upgrader
