/*
 * Rebuilds what happened in a sandbox run from the record files it left, and answers lookups on
 * the result. ReadRunRecords loads the files and hands the log and the change list to parsers of
 * their own; the lookups then search those parsed lists. Only the exit status must exist, while
 * other records may be missing and then count as empty.
 */
#include "sandbox/sandbox_result.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sandbox/host_files.h"

namespace norv::sandbox {
namespace {

// Gives the syslog severity, from 0 for the most urgent to 7 for debug. Some levels have two
// names: "warn" and "warning" both give 4. An unknown name gives -1, and its log line is still
// kept.
int LevelFromName(const std::string& name) {
  static const struct {
    const char* name;
    int level;
  } levels[] = {
      {"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2}, {"err", 3},   {"error", 3},
      {"warn", 4},  {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7},
  };
  for (const auto& level : levels) {
    if (name == level.name) {
      return level.level;
    }
  }
  return -1;
}

// A decimal number at the start of text (records end in a newline); -1 when
// there is none.
int LeadingNumber(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The upper bound keeps the cast to int in range where long has 64 bits. Text after the number
  // is ignored: "137\n" gives 137.
  if (end == text.c_str() || errno != 0 || value < -1 || value > 0x7fffffffL) {
    return -1;
  }
  return static_cast<int>(value);
}

// busybox syslogd writes "Mmm dd hh:mm:ss HOST FACILITY.LEVEL TAG[PID]: TEXT".
bool ParseSyslogLine(const std::string& line, SyslogLine& parsed) {
  // The timestamp takes 15 characters and a space, so the host name starts at index 16.
  constexpr size_t kTimestamp = 16;
  if (line.size() <= kTimestamp) {
    return false;
  }
  const size_t hostEnd = line.find(' ', kTimestamp);
  if (hostEnd == std::string::npos) {
    return false;
  }
  const size_t priorityEnd = line.find(' ', hostEnd + 1);
  const std::string priority =
      line.substr(hostEnd + 1, priorityEnd == std::string::npos ? std::string::npos : priorityEnd - hostEnd - 1);
  const size_t dot = priority.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  SyslogLine result;
  result.priority = LevelFromName(priority.substr(dot + 1));
  const std::string rest = priorityEnd == std::string::npos ? std::string() : line.substr(priorityEnd + 1);
  const size_t colon = rest.find(':');
  // A colon ends a tag only when no space comes before it. "fwpilot[42]: ready" gives tag
  // "fwpilot" and message "ready". In "syslogd started: ..." the space comes first, so the tag
  // stays empty, which is how ParseSyslog knows the banner. Without a space, find returns npos,
  // which is above any index.
  if (colon != std::string::npos && rest.find(' ') > colon) {
    result.tag = rest.substr(0, colon);
    const size_t bracket = result.tag.find('[');
    if (bracket != std::string::npos) {
      result.tag.erase(bracket);
    }
    size_t textStart = colon + 1;
    if (textStart < rest.size() && rest[textStart] == ' ') {
      ++textStart;
    }
    result.message = rest.substr(textStart);
  } else {
    result.message = rest;
  }
  parsed = result;
  return true;
}

std::vector<SyslogLine> ParseSyslog(const std::string& text) {
  std::vector<SyslogLine> lines;
  for (const std::string& raw : Lines(text)) {
    SyslogLine line;
    if (!ParseSyslogLine(raw, line)) {
      continue;
    }
    if (line.tag == "sandbox" && line.message.rfind("sandbox-end-", 0) == 0) {
      break;  // the sandbox's own end marker: everything before it was written
    }
    if (line.tag.empty() && line.message.rfind("syslogd started:", 0) == 0) {
      continue;  // the daemon's banner
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<DeviceChange> ParseChanges(const std::string& text) {
  std::vector<DeviceChange> changes;
  const std::vector<std::string> fields = Split(text, '\0');
  // Each change is four fields: kind, octal mode, path and link target. An empty link target still
  // counts when its own zero byte ends it, and an incomplete group at the end is left out.
  for (size_t i = 0; i + 3 < fields.size(); i += 4) {
    DeviceChange change;
    change.kind = fields[i].empty() ? '?' : fields[i][0];
    change.mode = static_cast<uint32_t>(std::strtoul(fields[i + 1].c_str(), nullptr, 8));
    change.path = fields[i + 2];
    change.linkTarget = fields[i + 3];
    changes.push_back(change);
  }
  return changes;
}

}  // namespace

std::string SandboxResult::ChangedCopy(const std::string& devicePath) const {
  const DeviceChange* change = FindChange(devicePath);
  if (change == nullptr || (change->kind != 'f' && change->kind != 'l')) {
    return "";
  }
  return outDir + "/device" + devicePath;
}

const DeviceChange* SandboxResult::FindChange(const std::string& devicePath) const {
  for (const DeviceChange& change : changes) {
    if (change.path == devicePath) {
      // The pointer leads into changes, so it holds only until that list is altered or the result
      // is destroyed.
      return &change;
    }
  }
  return nullptr;
}

std::vector<std::string> SandboxResult::SyslogMessages(const std::string& tag) const {
  std::vector<std::string> messages;
  for (const SyslogLine& line : syslog) {
    if (line.tag == tag) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

bool ReadRunRecords(const std::string& runDir, SandboxResult& result, std::string& why) {
  const std::string rec = runDir + "/box/rec/";
  std::string statusText;
  // This check comes before result is touched, so a run without a status leaves it unchanged.
  if (!ReadWholeFile(rec + "status", statusText)) {
    why = "the run left no exit status";
    return false;
  }
  result.exitStatus = LeadingNumber(statusText);
  result.stdoutText = ReadIfPresent(rec + "stdout");
  result.stderrText = ReadIfPresent(rec + "stderr");
  result.commands = Split(ReadIfPresent(rec + "commands"), '\0');
  result.standinCalls = Split(ReadIfPresent(rec + "standins"), '\0');
  result.syslog = ParseSyslog(ReadIfPresent(rec + "syslog"));
  for (const std::string& line : Lines(ReadIfPresent(rec + "signals"))) {
    // A line without a number is kept as -1, so the list has one entry for each line.
    result.signalsReceived.push_back(LeadingNumber(line));
  }
  // rfind with position 0 looks only at the first character; a missing record therefore counts as
  // not running.
  result.feederRunning = ReadIfPresent(rec + "feeder-running").rfind('1', 0) == 0;
  // A feeder killed before it could note its start was still reaped by name.
  const std::vector<std::string> reaped = Lines(ReadIfPresent(rec + "reaped"));
  result.feederStarted = result.feederRunning || !ReadIfPresent(rec + "feeder").empty() ||
                         std::find(reaped.begin(), reaped.end(), "wdfeed") != reaped.end();
  result.afterOutput = ReadIfPresent(rec + "after.out");
  result.tmpEntries = Split(ReadIfPresent(rec + "tmp-listing"), '\0');
  result.changes = ParseChanges(ReadIfPresent(runDir + "/changes"));
  return true;
}

}  // namespace norv::sandbox
