#include "fetch/fetch_run.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/fdio.h"
#include "common/version.h"
#include "fetch/device_facts.h"
#include "fetch/device_paths.h"
#include "fetch/fetch_state.h"
#include "fetch/handover.h"
#include "fetch/index_fetch.h"
#include "fetch/package_download.h"
#include "fetch/run_report.h"
#include "signature/key_ring.h"

namespace norv::fetch {
namespace {

const char kUsage[] =
    "Usage: fwfetch [--once | --check] [--json] [--config FILE]\n"
    "\n"
    "Polls the release index named in /etc/fwpilot/fetch.conf, and when a\n"
    "newer release fits this device, downloads and checks its package and\n"
    "hands it to fwpilot. Run by fwfetch.timer; without --once a run before\n"
    "the next poll is due does nothing.\n"
    "\n"
    "  --once        poll now\n"
    "  --check       say what would be fetched and why; change nothing\n"
    "  --json        print the outcome as one JSON object\n"
    "  --config FILE read FILE instead of /etc/fwpilot/fetch.conf\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 when the poll went through, 1 when it failed, 2 for a\n"
    "wrong call.\n";

struct Options {
  bool once = false;
  bool check = false;
  bool json = false;
  std::string config = kConfigPath;
};

struct Outcome {
  std::string action = "failed";  // none, would-fetch, fetched, waiting, failed
  std::string reason;
  uint64_t release = 0;
  std::string kind;
  std::string url;
  uint64_t size = 0;
  std::string upload;
  uint64_t sequence = 0;
};

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--once") {
      options.once = true;
    } else if (args[i] == "--check") {
      options.check = true;
    } else if (args[i] == "--json") {
      options.json = true;
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      options.config = args[++i];
    } else {
      error = "unknown argument '" + args[i] + "'";
      return false;
    }
  }
  if (options.once && options.check) {
    error = "--once and --check exclude each other";
    return false;
  }
  return true;
}

uint64_t Random() {
  uint64_t value = 0;
  return ::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value) ? value : 0;
}

bool TakeLock(io::UniqueFd& lock, std::string& error) {
  // A device's first poll may find no state folder yet (the unit makes it).
  if (::mkdir(kStateDir, 0755) != 0 && errno != EEXIST) {
    error = std::string(kStateDir) + ": " + std::strerror(errno);
    return false;
  }
  io::UniqueFd fd = io::Open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd.Valid()) {
    error = std::string(kLockFile) + ": " + std::strerror(errno);
    return false;
  }
  int status = 0;
  while ((status = ::flock(fd.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (status != 0) {
    error = errno == EWOULDBLOCK ? "another fwfetch is polling" : std::string(kLockFile) + ": " + std::strerror(errno);
    return false;
  }
  lock = std::move(fd);
  return true;
}

bool Fail(Outcome& outcome, const std::string& reason) {
  outcome.action = "failed";
  outcome.reason = reason;
  return false;
}

bool LoadKeys(signature::KeyRing& ring, std::string& error) {
  std::vector<signature::SkippedKey> skipped;
  std::string reason;
  const signature::KeyFolder folder = signature::LoadKeyFolder(kKeyFolder, ring, skipped, reason);
  for (const signature::SkippedKey& key : skipped) {
    syslog(LOG_WARNING, "key %s skipped: %s", key.path.c_str(), key.reason.c_str());
  }
  if (folder != signature::KeyFolder::kLoaded || ring.Empty()) {
    error =
        std::string("no usable key in ") + kKeyFolder + (reason.empty() ? "" : ": " + reason) + "; refusing to fetch";
    return false;
  }
  return true;
}

// Refuses an index older than the one accepted before, or expired, and
// keeps the new highest sequence. now is raised to the accepted issue time.
bool AcceptIndex(const ReleaseIndex& index, bool check, int64_t& now, Outcome& outcome) {
  IndexState state;
  std::string error;
  if (!ReadIndexState(kFetchStateFile, state, error)) {
    return Fail(outcome, error);
  }
  if (index.sequence < state.sequence) {
    return Fail(outcome, "index sequence " + std::to_string(index.sequence) + " is older than the accepted " +
                             std::to_string(state.sequence) + ": refused as a replay");
  }
  now = std::max(now, state.issued);
  if (index.expires <= now) {
    return Fail(outcome, "the index expired at " + std::to_string(index.expires));
  }
  if (!check && index.sequence > state.sequence &&
      !WriteIndexState(kFetchStateFile, IndexState{index.sequence, index.issued}, error)) {
    return Fail(outcome, error);
  }
  return true;
}

bool Poll(const FetchConfig& config, bool check, Outcome& outcome) {
  if (!IsHttpsUrl(config.indexUrl) || (!config.reportUrl.empty() && !IsHttpsUrl(config.reportUrl))) {
    return Fail(outcome, "index_url and report_url must be https URLs");
  }
  TlsMaterial tls;
  DeviceFacts facts;
  signature::KeyRing ring;
  std::string error;
  if (!LoadTlsMaterial(config, tls, error) || !ReadDeviceFacts(config, facts, error) || !LoadKeys(ring, error)) {
    return Fail(outcome, error);
  }
  bool sent = false;
  if (!check && !SendPendingReport(config, tls, facts.identity, sent, error)) {
    syslog(LOG_WARNING, "report kept for a later poll: %s", error.c_str());
  }
  ReleaseIndex index;
  std::string keyId;
  if (!FetchSignedIndex(config, tls, ring, index, keyId, error)) {
    return Fail(outcome, error);
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!AcceptIndex(index, check, now, outcome)) {
    return false;
  }
  outcome.sequence = index.sequence;
  const Choice choice = ChooseRelease(index, facts);
  outcome.reason = choice.why;
  if (choice.release == nullptr) {
    outcome.action = "none";
    return true;
  }
  outcome.release = choice.release->version;
  outcome.kind = choice.delta ? "delta" : "full";
  outcome.size = choice.package->size;
  if (!ResolvePackageUrl(config.indexUrl, choice.package->url, outcome.url)) {
    return Fail(outcome, "the index names the package by an URL that is not https: " + choice.package->url);
  }
  if (choice.package->size > config.maxPackageSize) {
    return Fail(outcome, "the package is larger than max_package_size");
  }
  if (check) {
    outcome.action = "would-fetch";
    return true;
  }
  std::string dir;
  std::string feeder;
  const int64_t uploadTime = static_cast<int64_t>(std::time(nullptr));
  if (!ChooseDownloadDir(config.downloadDir, choice.package->size, dir, error) ||
      !DownloadPackage(config, tls, outcome.url, *choice.package, dir, uploadTime, outcome.upload, error) ||
      !InstallFeeder(config.feeder, feeder, error) || !StartDriver(config.fwpilot, feeder, uploadTime, error)) {
    return Fail(outcome, error);
  }
  outcome.action = "fetched";
  return true;
}

void Print(const Outcome& outcome, bool json) {
  if (json) {
    nlohmann::json object = {{"action", outcome.action}, {"reason", outcome.reason}};
    if (outcome.sequence != 0) {
      object["sequence"] = outcome.sequence;
    }
    if (outcome.release != 0) {
      object["release"] = outcome.release;
      object["kind"] = outcome.kind;
      object["url"] = outcome.url;
      object["size"] = outcome.size;
    }
    if (!outcome.upload.empty()) {
      object["upload"] = outcome.upload;
    }
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  std::ostream& out = outcome.action == "failed" ? std::cerr : std::cout;
  out << "fwfetch: " << outcome.action << ": " << outcome.reason;
  if (outcome.release != 0) {
    out << " (" << outcome.kind << " package " << outcome.url << ", " << outcome.size << " bytes)";
  }
  out << "\n";
}

// Polls unless the schedule says the next poll is not due yet, then keeps
// the schedule: the next poll after an interval, or later after failures.
int Run(const Options& options) {
  FetchConfig config;
  Outcome outcome;
  std::string error;
  if (!LoadFetchConfig(options.config, config, error)) {
    outcome.reason = error;
    Print(outcome, options.json);
    return 1;
  }
  // One poll at a time (the timer's and one started by hand): two would
  // write the same partial file and could hand over one upload twice.
  io::UniqueFd lock;
  if (!options.check && !TakeLock(lock, error)) {
    outcome.reason = error;
    Print(outcome, options.json);
    return 1;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Schedule schedule = ReadSchedule(kScheduleFile);
  if (!options.once && !options.check && now < schedule.nextPoll) {
    outcome.action = "waiting";
    outcome.reason = "next poll at " + std::to_string(schedule.nextPoll);
    Print(outcome, options.json);
    return 0;
  }
  const bool ok = Poll(config, options.check, outcome);
  syslog(ok ? LOG_INFO : LOG_ERR, "%s: %s", outcome.action.c_str(), outcome.reason.c_str());
  if (!options.check) {
    schedule.failures = ok ? 0 : schedule.failures + 1;
    schedule.nextPoll = NextPoll(now, config.interval, config.jitter, schedule.failures, Random());
    if (!WriteSchedule(kScheduleFile, schedule, error)) {
      syslog(LOG_WARNING, "%s", error.c_str());
    }
  }
  Print(outcome, options.json);
  return ok ? 0 : 1;
}

}  // namespace

int FwfetchMain(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "fwfetch " << kProductVersion << "\n";
    return 0;
  }
  Options options;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    std::cerr << "fwfetch: " << error << " (try 'fwfetch --help')\n";
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "fwfetch: cannot start libcurl\n";
    return 1;
  }
  openlog("fwfetch", LOG_PID, LOG_DAEMON);
  const int status = Run(options);
  closelog();
  curl_global_cleanup();
  return status;
}

}  // namespace norv::fetch
