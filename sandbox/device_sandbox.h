#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox_result.h"

// Runs a program as if on the device, inside a private mount and PID
// namespace whose "/" is a copy-on-write overlay of this machine's root on a
// tmpfs of chosen size. Nothing the program does reaches the host's real /etc,
// /usr, /tmp or processes. See sandbox/README.md.
namespace norv::sandbox {

// Where every run shows the scripts registered with fw_sandbox_script()
// (sandbox/CMakeLists.txt), such as an independent check for an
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
  int timeoutMs = 120000;  // the whole sandbox run is killed (and reported as a sandbox error) after this
};

// Stages device content, then runs one program in a fresh sandbox. Nothing
// here fails a test by itself: whatever goes wrong with the sandbox reaches
// the caller as SandboxResult::sandboxError (tests turn it into a failure
// through tests/support/sandbox_expect.h).
class DeviceSandbox {
 public:
  DeviceSandbox();
  ~DeviceSandbox();
  DeviceSandbox(const DeviceSandbox&) = delete;
  DeviceSandbox& operator=(const DeviceSandbox&) = delete;

  // Staged content is placed on the device before each run, in the order
  // staged, missing parent folders created with mode 0755: paths under /tmp
  // go into the run's fresh /tmp, all others into the overlay, so they (and
  // the parent folders they needed) appear in SandboxResult::changes. A host
  // file or content that cannot be staged is noted in StagingError(), and
  // every later Run fails with it instead of running on a device that lacks it.
  void PutFile(const std::string& devicePath, const std::string& content, mode_t mode = 0644);
  void PutHostFile(const std::string& devicePath, const std::string& hostPath, mode_t mode = 0755);
  void PutSymlink(const std::string& devicePath, const std::string& target);
  void PutDirectory(const std::string& devicePath, mode_t mode = 0755);
  // Removes a path of the host's root from the device (the upper layer gets a whiteout).
  void Remove(const std::string& devicePath);
  // Stages what an earlier run changed (its directories, files, links and
  // removals; not its /tmp), so that the next run starts from that device.
  void PutChanges(const SandboxResult& previous);

  // The first thing that went wrong setting up the work folder or staging;
  // empty while all went well.
  [[nodiscard]] const std::string& StagingError() const { return stagingError_; }

  // Runs argv[0] (a device path, typically a staged program) with its
  // arguments as root inside the sandbox, from workingDirectory, with
  // PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin.
  // The feeder program is staged at /tmp/wdfeed. When the sandbox itself
  // fails (staging, setup, the script, a timeout) the result says why in
  // sandboxError and holds no records.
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
  void NoteStagingError(const std::string& why);

  std::string workDir_;
  std::string stagingError_;
  int runs_ = 0;
  int files_ = 0;
  std::vector<Staged> staged_;
};

}  // namespace norv::sandbox
