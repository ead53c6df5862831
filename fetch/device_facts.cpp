/*
 * Collects what the device knows about itself into one DeviceFacts, reading file by file and
 * stopping at the first failure that matters. Identity is required, the compatible file may be
 * absent, and a missing or unusable installed.json only leaves the state digest empty. The facts
 * are built in a local and moved out at the end.
 */
#include "fetch/device_facts.h"

#include <nlohmann/json.hpp>

#include "fetch/device_paths.h"
#include "fetch/file_text.h"
#include "signature/installed_version.h"

namespace norv::fetch {
namespace {

constexpr size_t kMaxSmallFile = size_t{64} * 1024;
constexpr size_t kMaxInstalledFile = 1 << 20;

// Cuts trailing blanks and a carriage return but keeps leading ones: "abc \r\nxyz" gives "abc". A
// blank first line gives an empty string, even when later lines hold text.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const size_t last = line.find_last_not_of(" \t\r");
  return last == std::string::npos ? "" : line.substr(0, last + 1);
}

}  // namespace

std::string InstalledStateDigest(const std::string& installedJsonText) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing.
  const nlohmann::json document = nlohmann::json::parse(installedJsonText, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return "";
  }
  // fwpilot's installed.json names it "state" (docs/installed.md).
  const auto digest = document.find("state");
  // The type is tested before get, which would throw on a value that is not a string.
  if (digest == document.end() || !digest->is_string() || !IsSha256Hex(digest->get<std::string>())) {
    return "";
  }
  return digest->get<std::string>();
}

bool ReadDeviceFacts(const FetchConfig& config, DeviceFacts& facts, std::string& error) {
  DeviceFacts read;
  std::string text;
  if (!ReadSmallFile(config.deviceIdFile, kMaxSmallFile, text, error)) {
    return false;
  }
  read.identity = FirstLine(text);
  if (read.identity.empty()) {
    error = config.deviceIdFile + ": empty, so this device has no identity";
    return false;
  }
  if (ReadSmallFile(kCompatibleFile, kMaxSmallFile, text, error)) {
    read.compatible = FirstLine(text);
  } else if (!Absent(kCompatibleFile)) {
    return false;
  }
  if (ReadSmallFile(kInstalledFile, kMaxInstalledFile, text, error)) {
    read.stateDigest = InstalledStateDigest(text);
  }
  if (!signature::ReadInstalledVersion(kVersionRecord, read.versionRecord, error)) {
    return false;
  }
  // The marker counts by being there; its content is not read.
  read.interrupted = !Absent(kInterruptedMarker);
  facts = std::move(read);
  return true;
}

}  // namespace norv::fetch
