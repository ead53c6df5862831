/*
 * Carries out the device operations the driver asks for, through system calls and the driver's own
 * helpers. Operations that return bool explain a failure in a reason text, while unlinking and
 * sleeping drop their results. Little is kept or decided here: the methods mostly translate
 * arguments and hand them on.
 */
#include "driver/platform.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/atomic_file.h"

#include "common/console.h"
#include "driver/marker_file.h"
#include "driver/private_folder.h"
#include "driver/shell_command.h"
#include "driver/stop_signal.h"

namespace norv::upgrader {

// The commands are fixed texts composed by the driver, with any path in
// them shell-quoted.
int SystemPlatform::RunCommand(const std::string& command) { return RunShellCommand(command); }

bool SystemPlatform::CreateMarker(const std::string& path, std::string& reason) {
  return CreateMarkerFile(path, reason);
}

// A file that was not there and one that could not be removed look the same to the caller.
void SystemPlatform::Unlink(const std::string& path) { (void)::unlink(path.c_str()); }

void SystemPlatform::Sync() { ::sync(); }

// sleep returns early when a signal handler runs, and the remainder is dropped, so the wait can be
// shorter than asked.
void SystemPlatform::Sleep(unsigned seconds) { (void)::sleep(seconds); }

// Narrowed to 32 unsigned bits, so the seconds wrap to 0 in 2106.
uint32_t SystemPlatform::Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// No openlog: the program name is the identity, the default facility is used.
void SystemPlatform::Log(int priority, const std::string& message) { ::syslog(priority, "%s", message.c_str()); }

void SystemPlatform::Print(const std::string& line) { io::PrintLine(line); }

int SystemPlatform::StopSignal() { return ReceivedStopSignal(); }

int SystemPlatform::RunCommandWithVariable(const std::string& command, const std::string& name,
                                           const std::string& value) {
  // The variable is passed beside the command as one name=value string, not spliced into the
  // command's text.
  return RunShellCommand(command, {name + "=" + value});
}

bool SystemPlatform::MakePrivateFolder(std::string& folder, std::string& reason) {
  static const char* const kParents[] = {"/tmp/ramdisk", "/tmp"};
  return MakePrivateFolderIn(kParents, sizeof kParents / sizeof kParents[0], folder, reason);
}

bool SystemPlatform::ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit,
                                     std::string& content, std::string& reason) {
  return ReadPrivateFolderFile(folder, name, limit, content, reason);
}

void SystemPlatform::RemovePrivateFolder(const std::string& folder) { RemovePrivateFolderAndFiles(folder); }

bool SystemPlatform::WriteRunRecord(const std::string& text, std::string& reason) {
  // I6: the record is replaced whole, never written through a link.
  if (!io::ReplaceFile(FWUP_LAST_RUN_FILE, text, 0644)) {
    // The reason comes from errno, so no call that may change it belongs between the failed
    // replacement and this line.
    reason = std::string(FWUP_LAST_RUN_FILE) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
