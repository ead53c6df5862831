#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Runs a program as if on the device, inside a private mount and PID
// namespace whose "/" is a copy-on-write overlay of this machine's root on a
// tmpfs of chosen size. Nothing the program does reaches the host's real /etc,
// /usr, /tmp or processes. See scripts/sandbox/README.md.
namespace norv::test {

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
  std::string sandboxError;             // empty when the sandbox itself worked (a failure also fails the test)

  // Host path of the copy of a changed device file ("" when the run left it unchanged).
  [[nodiscard]] std::string ChangedCopy(const std::string& devicePath) const;
  [[nodiscard]] const DeviceChange* FindChange(const std::string& devicePath) const;
  // Messages of the syslog lines with the given tag, in order.
  [[nodiscard]] std::vector<std::string> SyslogMessages(const std::string& tag) const;
};

// Where every run shows the scripts registered with fw_sandbox_script()
// (tests/system/CMakeLists.txt), such as an independent check for an
// afterScript. They are copied from the build tree into the run folder, so a
// device whose fresh /tmp hides a checkout there still has them, and they
// appear in neither SandboxResult::changes nor tmpEntries.
inline constexpr char kSandboxScriptsDir[] = "/run/sandbox/scripts";

struct RunOptions {
  uint64_t rootSizeBytes =
      64ull << 20;  // size of the tmpfs under the overlay's upper layer: the device's free space on "/"
  std::optional<std::string> fakeTime;  // e.g. "@1700000123": the program's clock, through faketime (frozen)
  std::string workingDirectory = "/";
  std::string beforeScript;  // shell text run (by the real shell) inside before the program
  std::string afterScript;   // shell text run inside after the program; its stdout lands in afterOutput
  bool startServiceManager = true;
  int killAfterMs = -1;    // >= 0: SIGKILL the program that many ms after it starts
  int timeoutMs = 120000;  // the whole sandbox run is killed (and the test failed) after this
};

// Stages device content, then runs one program in a fresh sandbox.
class DeviceSandbox {
 public:
  DeviceSandbox();
  ~DeviceSandbox();
  DeviceSandbox(const DeviceSandbox&) = delete;
  DeviceSandbox& operator=(const DeviceSandbox&) = delete;

  // Staged content is placed on the device before each run, in the order
  // staged, missing parent folders created with mode 0755: paths under /tmp
  // go into the run's fresh /tmp, all others into the overlay, so they (and
  // the parent folders they needed) appear in SandboxResult::changes.
  void PutFile(const std::string& devicePath, const std::string& content, mode_t mode = 0644);
  void PutHostFile(const std::string& devicePath, const std::string& hostPath, mode_t mode = 0755);
  void PutSymlink(const std::string& devicePath, const std::string& target);
  void PutDirectory(const std::string& devicePath, mode_t mode = 0755);
  // Removes a path of the host's root from the device (the upper layer gets a whiteout).
  void Remove(const std::string& devicePath);
  // Stages what an earlier run changed (its directories, files, links and
  // removals; not its /tmp), so that the next run starts from that device.
  void PutChanges(const SandboxResult& previous);

  // Runs argv[0] (a device path, typically a staged program) with its
  // arguments as root inside the sandbox, from workingDirectory, with
  // PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin.
  // The feeder program is staged at /tmp/wdfeed.
  SandboxResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

  // Host folder where staging and results live (removed by the destructor
  // unless the environment variable KEEP_SANDBOX is set).
  [[nodiscard]] const std::string& WorkDir() const { return workDir_; }

 private:
  struct Staged {
    char kind;  // 'f', 'l', 'd' or 'r' (remove)
    mode_t mode;
    std::string path;    // device path
    std::string source;  // 'f': host file under workDir_; 'l': link target
  };
  void StageFile(const std::string& devicePath, const std::string& hostCopy, mode_t mode);

  std::string workDir_;
  int runs_ = 0;
  int files_ = 0;
  std::vector<Staged> staged_;
};

// Runs a program on the host (not in the sandbox), such as fwpack, with
// standard input from /dev/null and its output in logPath, and waits for it.
// Returns its exit status, or -1 when it could not start or did not exit.
int RunHostProgram(const std::vector<std::string>& argv, const std::string& logPath);

// Where the built binaries are (the build tree), for staging: "fwpilot",
// "treemend", "fwpack", the sandbox's "wdfeed" and "service-manager", or any
// other program built in tests/system by its file name. The device programs
// fwpilot and treemend can be taken from another build (the armhf
// cross-build) through FW_DEVICE_FWPILOT and FW_DEVICE_TREEMEND.
std::string BuiltBinary(const std::string& name);

}  // namespace norv::test
