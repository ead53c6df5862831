#include "driver/run_record.h"

#include <ctime>

#include "common/json_writer.h"
#include "common/version.h"

namespace norv::upgrader {
namespace {

// The run record's own format; raised when a member changes meaning.
constexpr uint64_t kFormat = 2;

}  // namespace

void WritePackage(io::JsonWriter& json, const RunRecord& record) {
  if (record.packagePath.empty()) {
    json.Null();
    return;
  }
  // The locator's path has a doubled slash ("/tmp/ramdisk//ud…").
  const std::string& path = record.packagePath;
  const size_t slash = path.rfind('/');
  size_t folderEnd = slash == std::string::npos ? 0 : slash;
  while (folderEnd > 0 && path[folderEnd - 1] == '/') {
    --folderEnd;
  }
  json.BeginObject();
  json.Key("name").String(slash == std::string::npos ? path : path.substr(slash + 1));
  json.Key("folder").String(slash == std::string::npos ? std::string() : path.substr(0, folderEnd) + "/");
  json.Key("size");
  if (record.packageSize) {
    json.Number(*record.packageSize);
  } else {
    json.Null();
  }
  json.EndObject();
}

void WriteSignature(io::JsonWriter& json, const RunRecord& record) {
  if (!record.trustDecided) {
    json.Null();
    return;
  }
  if (!record.signature) {
    json.String("unsigned");
    return;
  }
  json.BeginObject();
  json.Key("algorithm").String(record.signature->algorithm);
  json.Key("key_id").String(record.signature->keyId);
  json.Key("version").Number(record.signature->version);
  json.EndObject();
}

namespace {

void VersionRecordState(io::JsonWriter& json, VersionRecord state) {
  switch (state) {
    case VersionRecord::kNone:
      json.Null();
      return;
    case VersionRecord::kWritten:
      json.String("written");
      return;
    case VersionRecord::kUnchanged:
      json.String("unchanged");
      return;
    case VersionRecord::kFailed:
      json.String("failed");
      return;
  }
  json.Null();
}

}  // namespace

const char* DriverStageName(DriverStage stage) {
  switch (stage) {
    case DriverStage::kPreparation:
      return "preparation";
    case DriverStage::kSpace:
      return "space";
    case DriverStage::kLocate:
      return "locate";
    case DriverStage::kUnpack:
      return "unpack";
    case DriverStage::kValidator:
      return "validator";
    case DriverStage::kClosing:
      return "closing";
    case DriverStage::kComplete:
      return "complete";
  }
  return "unknown";
}

std::string UtcTimestamp(uint32_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

std::string RunRecordDocument(const RunRecord& record, uint32_t end, int exitStatus) {
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format").Number(kFormat);
  json.Key("version").String(kProductVersion);
  json.Key("start").String(UtcTimestamp(record.start));
  json.Key("end").String(UtcTimestamp(end));
  json.Key("package");
  WritePackage(json, record);
  json.Key("stage").String(DriverStageName(record.stage));
  json.Key("exit_status").SignedNumber(exitStatus);
  json.Key("upgraded").Bool(record.upgraded);
  json.Key("reason");
  if (record.reason.empty()) {
    json.Null();
  } else {
    json.String(record.reason);
  }
  json.Key("validator_status");
  if (record.validatorStatus) {
    json.SignedNumber(*record.validatorStatus);
  } else {
    json.Null();
  }
  json.Key("validator");
  if (record.validatorResult.empty()) {
    json.Null();
  } else {
    json.Raw(record.validatorResult);
  }
  json.Key("signature");
  WriteSignature(json, record);
  json.Key("version_record");
  VersionRecordState(json, record.versionRecord);
  json.EndObject();
  return json.Text();
}

}  // namespace norv::upgrader
