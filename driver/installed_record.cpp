/*
 * Composes and stores the document that says what a successful run installed. The RunRecord
 * supplies the package, the signature and the validator's result, from which ProducedState picks
 * the state digest. RecordInstalled adds the package digest and the current time, and replaces the
 * stored document.
 */
#include "driver/installed_record.h"

#include <syslog.h>

#include <algorithm>

#include "common/json_check.h"
#include "common/json_writer.h"
#include "common/version.h"

namespace norv::upgrader {
namespace {

// The layout of installed.json; raised when a member changes meaning.
constexpr uint64_t kInstalledFormat = 1;
constexpr size_t kDigestDigits = 64;

}  // namespace

bool ProducedState(const std::string& validatorResult, std::string& digest) {
  std::string value;
  std::string text;
  // The tests run in order, each needing the one before: the member exists, it is a plain string,
  // and it has the exact length and digits. A digest with "A" to "F" is refused, as is one of 63
  // digits.
  if (!io::FindJsonMember(validatorResult, "produced_state", value) || !io::JsonPlainString(value, text) ||
      text.size() != kDigestDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  digest = text;
  return true;
}

std::string InstalledDocument(const RunRecord& record, const std::string& sha256, uint32_t now) {
  // Stays empty when no digest is found, because ProducedState assigns its output only on success.
  std::string state;
  (void)ProducedState(record.validatorResult, state);
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format").Number(kInstalledFormat);
  json.Key("version").String(kProductVersion);
  json.Key("time").String(UtcTimestamp(now));
  json.Key("state").StringOrNull(state);
  json.Key("package");
  WritePackage(json, record);
  json.Key("sha256").StringOrNull(sha256);
  json.Key("signature");
  WriteSignature(json, record);
  json.Key("compatible").StringOrNull(record.signature ? record.signature->compatible : std::string());
  json.EndObject();
  return json.Text();
}

void RecordInstalled(Device& platform, const RunRecord& record) {
  std::string reason;
  if (!platform.WriteStateFile(StateFile::kInstalled, InstalledDocument(record, record.packageSha256, platform.Now()),
                               reason)) {
    platform.Log(LOG_ERR, "Unable to record what was installed: " + reason + "\n");
  }
}

}  // namespace norv::upgrader
