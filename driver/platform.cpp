#include "driver/platform.h"

#include <syslog.h>
#include <unistd.h>

#include <ctime>

#include "common/console.h"
#include "driver/marker_file.h"
#include "driver/shell_command.h"
#include "driver/stop_signal.h"

namespace norv::upgrader {

// The commands are fixed texts composed by the driver, with any path in
// them shell-quoted.
int SystemPlatform::RunCommand(const std::string& command) { return RunShellCommand(command); }

bool SystemPlatform::CreateMarker(const std::string& path, std::string& reason) {
  return CreateMarkerFile(path, reason);
}

void SystemPlatform::Unlink(const std::string& path) { (void)::unlink(path.c_str()); }

void SystemPlatform::Sync() { ::sync(); }

void SystemPlatform::Sleep(unsigned seconds) { (void)::sleep(seconds); }

uint32_t SystemPlatform::Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// No openlog: the program name is the identity, the default facility is used.
void SystemPlatform::Log(int priority, const std::string& message) { ::syslog(priority, "%s", message.c_str()); }

void SystemPlatform::Print(const std::string& line) { io::PrintLine(line); }

int SystemPlatform::StopSignal() { return ReceivedStopSignal(); }

}  // namespace norv::upgrader
