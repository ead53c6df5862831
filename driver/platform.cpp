#include "driver/platform.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace norv::upgrader {

// Running shell command lines is this function's job: the commands are
// fixed texts composed by the driver, with any path in them shell-quoted.
int SystemPlatform::RunCommand(const std::string& command) {
  return std::system(command.c_str());  // NOLINT(cert-env33-c)
}

void SystemPlatform::Unlink(const std::string& path) { (void)::unlink(path.c_str()); }

void SystemPlatform::Sync() { ::sync(); }

void SystemPlatform::Sleep(unsigned seconds) { (void)::sleep(seconds); }

uint32_t SystemPlatform::Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// No openlog: the program name is the identity, the default facility is used.
void SystemPlatform::Log(int priority, const std::string& message) { ::syslog(priority, "%s", message.c_str()); }

}  // namespace norv::upgrader
