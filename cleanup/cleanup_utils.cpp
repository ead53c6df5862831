/*
 * Finds and removes the first present log of three numbered families, and checks whether a version
 * file contains a given text. Each public log function pairs one family with a shared helper,
 * which builds candidate names and probes them in the family's order. No state is kept between
 * calls: asking for a time and then unlinking searches the disk twice. The root is put in front of
 * the absolute paths as it is, without a separator.
 */
#include "cleanup/cleanup_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/fdio.h"
#include "common/fsutils.h"

namespace norv::upgrader::cleanup::utils {
namespace {

// Names are prefix + index (zero-padded to width digits) + suffix; indexes are
// tried from first to last, and the first present one is the oldest log.
struct LogFamily {
  const char* prefix;
  int width;
  const char* suffix;
  int first;
  int last;
};

constexpr LogFamily kHomeLogs = {"/home/logs/log-", 5, ".txt.gz", 0, 9999};
constexpr LogFamily kMessages = {"/var/log/messages.", 0, ".gz", 50, 1};
constexpr LogFamily kSystemLog = {"/var/log/sys.log.", 0, ".gz", 50, 1};

// Width 0 means no padding: index 7 gives log-00007.txt.gz for the home logs but messages.7.gz for
// the messages.
std::string LogName(const std::string& root, const LogFamily& family, int index) {
  std::string digits = std::to_string(index);
  if (digits.size() < static_cast<size_t>(family.width)) {
    digits.insert(0, static_cast<size_t>(family.width) - digits.size(), '0');
  }
  return root + family.prefix + digits + family.suffix;
}

bool FindEarliest(const std::string& root, const LogFamily& family, std::string& path) {
  // The range may run either way, up from 0 to 9999 or down from 50 to 1. The loop tests for the
  // end after probing, so last itself is tried too.
  const int step = family.first <= family.last ? 1 : -1;
  for (int index = family.first;; index += step) {
    std::string name = LogName(root, family, index);
    if (upgrader::utils::FileExists(name)) {
      path = std::move(name);
      return true;
    }
    if (index == family.last) {
      return false;
    }
  }
}

// Leaves time untouched when no log of the family exists.
bool FindEarliestTime(const std::string& root, const LogFamily& family, int32_t& time) {
  std::string path;
  if (!FindEarliest(root, family, path)) {
    return false;
  }
  time = upgrader::utils::FileModificationTime(path);
  return true;
}

bool UnlinkEarliest(const std::string& root, const LogFamily& family) {
  std::string path;
  if (!FindEarliest(root, family, path)) {
    return false;
  }
  // The log was there; whether it could be removed is not this caller's concern.
  (void)::unlink(path.c_str());
  return true;
}

}  // namespace

// False means the file could not be read, and matches is then left as it was. The test is for a
// substring, so "4.1" matches a text containing "4.14".
bool MatchesKernelVersion(const std::string& version, bool& matches, const std::string& versionFile) {
  io::UniqueFd fd = io::Open(versionFile, O_RDONLY);
  if (!fd.Valid()) {
    io::PrintLine("Unable to open " + versionFile);
    return false;
  }
  char buffer[128] = {};
  const ssize_t count = io::ReadOnce(fd.Get(), buffer, sizeof buffer);
  fd.Reset();
  if (count <= 0) {
    io::PrintLine("Unsuccessful read from " + versionFile);
    return false;
  }
  // A full read of 128 bytes leaves no terminator in the buffer, so the search for one is bounded
  // by count.
  const size_t length = strnlen(buffer, static_cast<size_t>(count));
  matches = std::string(buffer, length).find(version) != std::string::npos;
  return true;
}

bool FindEarliestHomeLogTime(int32_t& time, const std::string& root) { return FindEarliestTime(root, kHomeLogs, time); }

bool UnlinkEarliestHomeLogFile(const std::string& root) { return UnlinkEarliest(root, kHomeLogs); }

bool FindEarliestVarLogMessageTime(int32_t& time, const std::string& root) {
  return FindEarliestTime(root, kMessages, time);
}

bool UnlinkEarliestVarLogMessage(const std::string& root) { return UnlinkEarliest(root, kMessages); }

bool FindEarliestVarLogSyslogTime(int32_t& time, const std::string& root) {
  return FindEarliestTime(root, kSystemLog, time);
}

bool UnlinkEarliestVarLogSyslogTime(const std::string& root) { return UnlinkEarliest(root, kSystemLog); }

}  // namespace norv::upgrader::cleanup::utils
