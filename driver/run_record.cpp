#include "driver/run_record.h"

#include <ctime>

#include "common/json_check.h"
#include "common/json_writer.h"
#include "common/version.h"

namespace norv::upgrader {
namespace {

// The run record's own format; raised when a member changes meaning.
constexpr uint64_t kFormat = 3;

// The "name", "folder" and "size" members of an upload entry at path, into
// the open object.
void WriteEntry(io::JsonWriter& json, const std::string& path, const std::optional<uint64_t>& size) {
  // The locator's path has a doubled slash ("/tmp/ramdisk//ud…").
  const size_t slash = path.rfind('/');
  size_t folderEnd = slash == std::string::npos ? 0 : slash;
  while (folderEnd > 0 && path[folderEnd - 1] == '/') {
    --folderEnd;
  }
  json.Key("name").String(slash == std::string::npos ? path : path.substr(slash + 1));
  json.Key("folder").String(slash == std::string::npos ? std::string() : path.substr(0, folderEnd) + "/");
  json.Key("size");
  if (size) {
    json.Number(*size);
  } else {
    json.Null();
  }
}

void WriteCandidates(io::JsonWriter& json, const RunRecord& record) {
  json.Key("candidates").BeginArray();
  for (const Candidate& candidate : record.candidates) {
    json.BeginObject();
    WriteEntry(json, candidate.path, candidate.size);
    json.Key("chosen").Bool(candidate.chosen);
    json.Key("code").StringOrNull(candidate.why.code == nullptr ? std::string() : candidate.why.code);
    json.Key("reason").StringOrNull(candidate.why.reason);
    json.EndObject();
  }
  json.EndArray();
  json.Key("candidates_omitted").Number(record.candidatesOmitted);
}

void WriteSpace(io::JsonWriter& json, const RunRecord& record) {
  json.Key("space");
  if (!record.space) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("free").Number(record.space->freeBytes);
  json.Key("required").Number(record.space->required);
  json.EndObject();
}

// The validator's own stop reason and its code, from its result document:
// null when it wrote none, or none that is a plain string.
void WriteValidatorError(io::JsonWriter& json, const std::string& result) {
  for (const char* key : {"error", "error_code"}) {
    std::string value;
    std::string text;
    const bool found = !result.empty() && io::FindJsonMember(result, key, value) && io::JsonPlainString(value, text);
    json.Key(key).StringOrNull(found ? text : std::string());
  }
}

}  // namespace

void NoteCandidate(RunRecord& record, const Candidate& candidate) {
  if (record.candidates.size() < kRecordedCandidates) {
    record.candidates.push_back(candidate);
  } else {
    ++record.candidatesOmitted;
  }
}

void WritePackage(io::JsonWriter& json, const RunRecord& record) {
  if (record.packagePath.empty()) {
    json.Null();
    return;
  }
  json.BeginObject();
  WriteEntry(json, record.packagePath, record.packageSize);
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
  // If the time cannot be converted or formatted, the plain decimal seconds are returned instead.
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
  json.Key("reason").StringOrNull(record.reason);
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
  WriteCandidates(json, record);
  WriteSpace(json, record);
  WriteValidatorError(json, record.validatorResult);
  json.EndObject();
  return json.Text();
}

}  // namespace norv::upgrader
