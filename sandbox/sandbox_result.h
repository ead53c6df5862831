#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What one run in the device sandbox left behind, read from its records.
namespace norv::sandbox {

struct SyslogLine {
  int priority = -1;    // 0..7 (LOG_EMERG..LOG_DEBUG)
  std::string tag;      // e.g. "fwpilot"
  std::string message;  // text as logged, trailing newline removed (syslogd turns inner
                        // newlines into blanks and other control characters into ^X)
};

// One entry of the overlay's upper layer after the run: what the run (and the
// staging) changed on the device.
struct DeviceChange {
  char kind = '?';    // 'f' file, 'd' directory, 'l' link, 'w' removed (whiteout), 'o' other
  std::string path;   // device path, e.g. "/etc/upgrade_started"
  uint32_t mode = 0;  // permission bits (07777)
  std::string linkTarget;
};

struct SandboxResult {
  int exitStatus = -1;     // the program's exit status; 128+N when killed by signal N
  std::string stdoutText;  // the program's standard output
  std::string stderrText;
  std::vector<std::string> commands;  // every text handed to /bin/sh -c, in order
  std::vector<std::string>
      standinCalls;                  // "systemctl preset-all", "journalctl --flush", "watchdog /dev/watchdog -T 5", ...
  std::vector<SyslogLine> syslog;    // every message received by the syslog daemon, in order
  std::vector<int> signalsReceived;  // signal numbers received by the process named service-manager
  bool feederRunning = false;        // the feeder process still ran after the program ended
  bool feederStarted = false;        // the feeder process ran at some point
  std::string afterOutput;           // standard output of RunOptions::afterScript
  std::vector<DeviceChange> changes;  // upper layer after the run, staged entries included
  std::string outDir;                 // host folder holding the run's records and a copy of the device's changed files
  std::vector<std::string> tmpEntries;  // every path under the device's /tmp after the run (after afterScript)
  std::string sandboxError;             // why the sandbox itself failed (staging, setup or run); empty when it worked

  // Host path of the copy of a changed device file ("" when the run left it unchanged).
  [[nodiscard]] std::string ChangedCopy(const std::string& devicePath) const;
  [[nodiscard]] const DeviceChange* FindChange(const std::string& devicePath) const;
  // Messages of the syslog lines with the given tag, in order.
  [[nodiscard]] std::vector<std::string> SyslogMessages(const std::string& tag) const;
};

// Fills result from the records of a finished run in runDir (the layout of
// run-in-sandbox.sh). False with why when the run left no exit status;
// every other record may be missing and reads as empty.
[[nodiscard]] bool ReadRunRecords(const std::string& runDir, SandboxResult& result, std::string& why);

}  // namespace norv::sandbox
