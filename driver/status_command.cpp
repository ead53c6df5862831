#include "driver/status_command.h"

#include <string>

#include "common/json_check.h"
#include "common/json_writer.h"

namespace norv::upgrader {
namespace {

// A state file's document, or empty when there is none that is a JSON
// object within the limit.
std::string ReadDocument(Device& platform, StateFile file) {
  std::string content;
  std::string reason;
  if (!platform.ReadStateFile(file, kStatusFileLimit, content, reason) || !io::IsJsonObject(content)) {
    return std::string();
  }
  const size_t end = content.find_last_not_of(" \t\r\n");
  return content.substr(0, end + 1);
}

// A member of a document as people read it: a plain string without its
// quotes, anything else as its JSON text, "?" when missing.
std::string Member(const std::string& document, const std::string& key) {
  std::string value;
  if (!io::FindJsonMember(document, key, value)) {
    return "?";
  }
  std::string text;
  return io::JsonPlainString(value, text) ? text : value;
}

// The "package" member's name, or "none".
std::string PackageName(const std::string& document) {
  std::string package;
  if (!io::FindJsonMember(document, "package", package) || package == "null") {
    return "none";
  }
  return Member(package, "name");
}

// The progress document of a run that still goes on, or empty: a file left
// by a run that ended without removing it (power cut, SIGKILL) shows none.
std::string CurrentProgress(Device& platform) {
  std::string progress = ReadDocument(platform, StateFile::kProgress);
  std::string pid;
  if (progress.empty() || !io::FindJsonMember(progress, "pid", pid) ||
      pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9 ||
      !platform.ProcessRunning(std::stoi(pid))) {
    return std::string();
  }
  return progress;
}

void RawOrNull(io::JsonWriter& json, const char* key, const std::string& document) {
  json.Key(key);
  if (document.empty()) {
    json.Null();
  } else {
    json.Raw(document);
  }
}

}  // namespace

int ShowStatus(Device& platform, bool json) {
  const std::string progress = CurrentProgress(platform);
  const std::string record = progress.empty() ? ReadDocument(platform, StateFile::kRunRecord) : std::string();
  const std::string installed = ReadDocument(platform, StateFile::kInstalled);
  if (json) {
    io::JsonWriter out;
    out.BeginObject();
    out.Key("running").Bool(!progress.empty());
    RawOrNull(out, "progress", progress);
    RawOrNull(out, "last_run", record);
    RawOrNull(out, "installed", installed);
    out.EndObject();
    std::string text = out.Text();
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();  // Print ends the line
    }
    platform.Print(text);
    return 0;
  }
  if (!progress.empty()) {
    std::string validator;
    std::string figures;
    if (io::FindJsonMember(progress, "validator", validator) && validator != "null") {
      figures = "; validator " + Member(validator, "stage") + ": entries " + Member(validator, "entries_done") +
                " of " + Member(validator, "entries_total") + ", bytes " + Member(validator, "bytes_done") + " of " +
                Member(validator, "bytes_total");
    }
    platform.Print("Upgrade running since " + Member(progress, "start") + ": stage " + Member(progress, "stage") +
                   ", package " + PackageName(progress) + figures);
  } else if (!record.empty()) {
    platform.Print("No upgrade running. Last run ended " + Member(record, "end") + " at stage " +
                   Member(record, "stage") + ", package " + PackageName(record) + ", " +
                   (Member(record, "upgraded") == "true" ? "upgraded" : "not upgraded: " + Member(record, "reason")));
  } else {
    platform.Print("No upgrade running; no run recorded.");
  }
  if (installed.empty()) {
    platform.Print("Installed: nothing recorded.");
    return 0;
  }
  std::string signature = Member(installed, "signature");
  if (signature != "unsigned") {
    signature = "signed version " + Member(signature, "version") + " by key " + Member(signature, "key_id");
  }
  platform.Print("Installed " + Member(installed, "time") + ": package " + PackageName(installed) + ", " + signature +
                 ", product " + Member(installed, "compatible"));
  platform.Print("State " + Member(installed, "state") + ", package SHA-256 " + Member(installed, "sha256"));
  return 0;
}

}  // namespace norv::upgrader
