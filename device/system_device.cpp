/*
 * Carries out the driver's device operations on the running system, largely by handing each call
 * to a system call or to a helper that does the work. The state files share one route: StatePath
 * turns the enumerator into a path, and writing, reading and removing all go through it. Many
 * operations that can fail return false with a text in reason, while the cleanup calls drop their
 * result. ThisDevice gives its callers one shared object.
 */
#include "device/system_device.h"

#include <dirent.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/fsutils.h"
#include "common/unique_dir.h"
#include "device/marker_file.h"
#include "device/private_folder.h"
#include "device/root_only_file.h"
#include "device/shell_command.h"
#include "device/stop_signal.h"

namespace norv::upgrader {

// The commands are fixed texts composed by the driver, with any path in
// them shell-quoted.
int SystemDevice::RunCommand(const std::string& command) { return RunShellCommand(command); }

bool SystemDevice::CreateMarker(const std::string& path, std::string& reason) { return CreateMarkerFile(path, reason); }

// A file that is already gone is no error to the caller. When path is a symbolic link, the link is
// removed and its target stays.
void SystemDevice::Unlink(const std::string& path) { (void)::unlink(path.c_str()); }

void SystemDevice::Sync() { ::sync(); }

// A handled signal ends sleep() early even under SA_RESTART, and the seconds left are not slept,
// so a stop signal also shortens the wait.
void SystemDevice::Sleep(unsigned seconds) { (void)::sleep(seconds); }

// Seconds since 1970 in UTC, cut to 32 unsigned bits, which hold times up to the year 2106.
uint32_t SystemDevice::Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// No openlog: the program name is the identity, the default facility is used.
void SystemDevice::Log(int priority, const std::string& message) { ::syslog(priority, "%s", message.c_str()); }

void SystemDevice::Print(const std::string& line) { io::PrintLine(line); }

// Once non-zero it stays so for the rest of the process, since nothing resets the flag the handler
// sets.
int SystemDevice::StopSignal() { return ReceivedStopSignal(); }

int SystemDevice::RunCommandWithVariable(const std::string& command, const std::string& name,
                                         const std::string& value) {
  // The variable goes beside the command as one entry, "NAME=value", and is not spliced into the
  // command text.
  return RunShellCommand(command, {name + "=" + value});
}

bool SystemDevice::MakePrivateFolder(std::string& folder, std::string& reason) {
  static const char* const kParents[] = {"/tmp/ramdisk", "/tmp"};
  return MakePrivateFolderIn(kParents, sizeof kParents / sizeof kParents[0], folder, reason);
}

bool SystemDevice::ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit,
                                   std::string& content, std::string& reason) {
  return ReadPrivateFolderFile(folder, name, limit, content, reason);
}

void SystemDevice::RemovePrivateFolder(const std::string& folder) { RemovePrivateFolderAndFiles(folder); }

namespace {

const char* StatePath(StateFile file) {
  switch (file) {
    case StateFile::kRunRecord:
      return FWUP_LAST_RUN_FILE;
    case StateFile::kInstalled:
      return FWUP_INSTALLED_FILE;
    case StateFile::kProgress:
      return FWUP_PROGRESS_FILE;
  }
  // Reached only by a value outside the enumeration. The switch has no default case, so a compiler
  // can warn when a new enumerator is given no path.
  return FWUP_LAST_RUN_FILE;
}

}  // namespace

bool SystemDevice::WriteRunRecord(const std::string& text, std::string& reason) {
  return WriteStateFile(StateFile::kRunRecord, text, reason);
}

bool SystemDevice::WriteStateFile(StateFile file, const std::string& text, std::string& reason) {
  // I6: a state file is replaced whole, never written through a link; its
  // missing folder is made 0755.
  if (!io::ReplaceFile(StatePath(file), text, 0644)) {
    reason = std::string(StatePath(file)) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void SystemDevice::RemoveStateFile(StateFile file) { (void)::unlink(StatePath(file)); }

bool SystemDevice::ReadStateFile(StateFile file, size_t limit, std::string& content, std::string& reason) {
  return ReadCappedFile(StatePath(file), limit, content, reason);
}

int SystemDevice::ProcessId() { return static_cast<int>(::getpid()); }

// A process of another user (fwpilot runs as root) answers EPERM.
bool SystemDevice::ProcessRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool SystemDevice::FreeSpace(const std::string& path, uint32_t& freeBytes) {
  return utils::MountFreeSpace(path, freeBytes);
}

// The folder itself may be a link (/tmp/ramdisk often is); what is in it is
// opened by OpenUpload, which follows no link of another user.
bool SystemDevice::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  io::UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) {
    return false;
  }
  // The list holds the names as readdir gives them, in no particular order and with "." and ".."
  // among them. It replaces the old content of names, which is left alone when the folder cannot
  // be opened.
  std::vector<std::string> listed;
  while (const dirent* entry = ::readdir(dir.get())) {
    listed.emplace_back(entry->d_name);
  }
  names = std::move(listed);
  return true;
}

UploadEntry SystemDevice::OpenUpload(const std::string& path, io::UniqueFd& package, std::string& reason) {
  return OpenUploadEntry(path, package, reason);
}

bool SystemDevice::RootOnlyFile(const std::string& path, std::string& reason) {
  return CheckRootOnlyFile(path, reason);
}

bool SystemDevice::BeginReplacement(const std::string& path, mode_t mode, std::unique_ptr<Replacement>& replacement) {
  return replacer_.BeginReplacement(path, mode, replacement);
}

// The object is built on the first call and lives until the program exits, so all callers work
// through the same replacer_.
Device& ThisDevice() {
  static SystemDevice device;
  return device;
}

}  // namespace norv::upgrader
