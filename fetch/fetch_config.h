#pragma once

#include <cstdint>
#include <string>

// The fetcher's configuration, /etc/fwpilot/fetch.conf: KEY=VALUE lines,
// blank lines and lines starting with '#' ignored (docs/fleet.md).
namespace norv::fetch {

inline constexpr char kConfigPath[] = "/etc/fwpilot/fetch.conf";

enum class DownloadDir { kAuto, kRamdisk, kTmp };

struct FetchConfig {
  std::string indexUrl;    // index_url: https URL of index.json (required)
  std::string caFile;      // ca_file: PEM bundle the server's chain must end in (required)
  std::string clientCert;  // client_cert, client_key: mutual TLS, both or neither
  std::string clientKey;
  std::string feeder;  // feeder: NAME of /usr/lib/fwpilot/NAME (required)
  std::string fwpilot = "/usr/sbin/fwpilot";
  std::string reportUrl;  // report_url: optional https URL the run reports go to
  std::string deviceIdFile = "/etc/machine-id";
  std::string user = "fwfetch";  // user: transfers run as this user when started as root
  DownloadDir downloadDir = DownloadDir::kAuto;
  uint64_t interval = 3600;          // seconds between polls
  uint64_t jitter = 600;             // up to this many seconds more, drawn anew each time
  uint64_t connectTimeout = 30;      // seconds
  uint64_t lowSpeedTime = 60;        // abort after this many seconds below lowSpeedLimit
  uint64_t lowSpeedLimit = 100;      // bytes per second
  uint64_t maxIndexSize = 1u << 20;  // bytes
  uint64_t maxPackageSize = (2ull << 30) - 1;
};

// Parses the configuration's text. False with error naming the line ("line
// 3: unknown key 'intervall'") for a line without '=', an unknown or
// repeated key, a value that does not parse, or a missing required key.
// config is written only on success.
[[nodiscard]] bool ParseFetchConfig(const std::string& text, FetchConfig& config, std::string& error);

// Reads and parses the file at path (at most 64 KiB, no link followed).
[[nodiscard]] bool LoadFetchConfig(const std::string& path, FetchConfig& config, std::string& error);

}  // namespace norv::fetch
