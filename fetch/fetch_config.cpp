/*
 * Reads the fetcher's KEY=VALUE configuration into a FetchConfig. LoadFetchConfig reads the file,
 * and ParseFetchConfig looks up each line's key in the Keys table, whose setter checks and stores
 * the value. CheckWhole then judges what no single line can show, such as missing keys and pairs.
 * The caller's config is replaced only when all of this succeeds.
 */
#include "fetch/fetch_config.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/fdio.h"
#include "fetch/file_text.h"

namespace norv::fetch {
namespace {

constexpr size_t kMaxConfigSize = size_t{64} * 1024;

// The carriage return is among the blanks, so files with CRLF line ends parse the same.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool ParseNumber(const std::string& text, uint64_t& value) {
  // The limit of 19 digits keeps the value below 2^64, so stoull cannot throw. Signs and units
  // such as "60s" are refused.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoull(text);
  return true;
}

using Setter = std::function<bool(FetchConfig&, const std::string&)>;

// Makes a setter for the given string member. It stores the value before judging it, which is
// harmless because ParseFetchConfig discards its copy when a setter returns false.
Setter Text(std::string FetchConfig::*field) {
  return [field](FetchConfig& config, const std::string& value) {
    config.*field = value;
    return !value.empty();
  };
}

// Makes a setter for a number with an inclusive lower bound: with least 60, "60" is stored and
// "59" is refused, leaving the field as it was.
Setter Number(uint64_t FetchConfig::*field, uint64_t least) {
  return [field, least](FetchConfig& config, const std::string& value) {
    uint64_t number = 0;
    if (!ParseNumber(value, number) || number < least) {
      return false;
    }
    config.*field = number;
    return true;
  };
}

bool SetDownloadDir(FetchConfig& config, const std::string& value) {
  static const std::map<std::string, DownloadDir> kNames = {
      {"auto", DownloadDir::kAuto}, {"/tmp/ramdisk", DownloadDir::kRamdisk}, {"/tmp", DownloadDir::kTmp}};
  // The match is exact, so "/tmp/" with a trailing slash is refused.
  const auto found = kNames.find(value);
  if (found == kNames.end()) {
    return false;
  }
  config.downloadDir = found->second;
  return true;
}

// The one list of accepted keys, built on the first call. A new option needs an entry here, or its
// line is rejected as unknown.
const std::map<std::string, Setter>& Keys() {
  static const std::map<std::string, Setter> kKeys = {
      {"index_url", Text(&FetchConfig::indexUrl)},
      {"ca_file", Text(&FetchConfig::caFile)},
      {"client_cert", Text(&FetchConfig::clientCert)},
      {"client_key", Text(&FetchConfig::clientKey)},
      {"feeder", Text(&FetchConfig::feeder)},
      {"fwpilot", Text(&FetchConfig::fwpilot)},
      {"report_url", Text(&FetchConfig::reportUrl)},
      {"device_id_file", Text(&FetchConfig::deviceIdFile)},
      {"user", Text(&FetchConfig::user)},
      {"download_dir", SetDownloadDir},
      {"interval", Number(&FetchConfig::interval, 60)},
      {"jitter", Number(&FetchConfig::jitter, 0)},
      {"connect_timeout", Number(&FetchConfig::connectTimeout, 1)},
      {"low_speed_time", Number(&FetchConfig::lowSpeedTime, 1)},
      {"low_speed_limit", Number(&FetchConfig::lowSpeedLimit, 1)},
      {"max_index_size", Number(&FetchConfig::maxIndexSize, 64)},
      {"max_package_size", Number(&FetchConfig::maxPackageSize, 1)},
  };
  return kKeys;
}

// A feeder is one plain file name: it becomes /tmp/NAME.
bool PlainName(const std::string& name) {
  // A slash would lead out of /tmp, "." and ".." name directories, and a leading '-' could be
  // taken for an option on a command line.
  return !name.empty() && name != "." && name != ".." && name[0] != '-' && name.find('/') == std::string::npos;
}

// Reports the first problem found. The feeder's presence is tested before its form, so an absent
// one is called missing and not badly named.
bool CheckWhole(const FetchConfig& config, std::string& error) {
  if (config.indexUrl.empty()) {
    error = "index_url is missing";
  } else if (config.caFile.empty()) {
    error = "ca_file is missing";
  } else if (config.feeder.empty()) {
    error = "feeder is missing";
  } else if (!PlainName(config.feeder)) {
    // Unequal emptiness means that just one of the two is set; both or neither pass.
    error = "feeder must be a plain file name";
  } else if (config.clientCert.empty() != config.clientKey.empty()) {
    error = "client_cert and client_key go together";
  } else if (config.fwpilot.empty() || config.fwpilot[0] != '/') {
    error = "fwpilot must be an absolute path";
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool ParseFetchConfig(const std::string& text, FetchConfig& config, std::string& error) {
  FetchConfig parsed;
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in an error matches the one an editor
  // shows.
  for (size_t number = 1; std::getline(lines, line); ++number) {
    const std::string content = Trim(line);
    // A '#' starts a comment only at the beginning of a line; after a value it is part of that
    // value.
    if (content.empty() || content[0] == '#') {
      continue;
    }
    std::string where = "line " + std::to_string(number) + ": ";
    // Split at the first '=', so the value may hold more of them: "report_url = x?a=b" gives
    // "x?a=b".
    const size_t equals = content.find('=');
    if (equals == std::string::npos) {
      error = where.append("expected KEY=VALUE");
      return false;
    }
    const std::string key = Trim(content.substr(0, equals));
    const std::string value = Trim(content.substr(equals + 1));
    const auto setter = Keys().find(key);
    if (setter == Keys().end()) {
      error = where.append("unknown key '").append(key).append("'");
      return false;
    }
    // A repeated key is an error even with the same value, so neither line silently wins.
    if (!seen.insert(key).second) {
      error = where.append("'").append(key).append("' given again");
      return false;
    }
    if (!setter->second(parsed, value)) {
      error = where.append("bad value for '").append(key).append("'");
      return false;
    }
  }
  // Done after the loop because keys may come in any order.
  if (!CheckWhole(parsed, error)) {
    return false;
  }
  config = std::move(parsed);
  return true;
}

bool LoadFetchConfig(const std::string& path, FetchConfig& config, std::string& error) {
  std::string text;
  if (!ReadSmallFile(path, kMaxConfigSize, text, error)) {
    return false;
  }
  if (!ParseFetchConfig(text, config, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace norv::fetch
