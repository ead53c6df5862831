#include "driver/process_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/temporary_names.h"
#include "device/stop_signal.h"
#include "driver/validator_run.h"

namespace norv::upgrader {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The descriptors stay open for the life of the process and are inherited
// by every command, so they have no owner and no O_CLOEXEC. open(2) returns
// the lowest free number, which is fd itself when the lower ones are open.
void OpenDevNullAt(int fd) {
  int opened = -1;
  do {
    opened = ::open("/dev/null", O_RDWR);  // NOLINT(android-cloexec-open)
  } while (opened < 0 && errno == EINTR);
  if (opened >= 0 && opened != fd) {
    (void)::dup2(opened, fd);
    (void)::close(opened);
  }
}

}  // namespace

void SetUpProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!IsOpen(fd)) {
      OpenDevNullAt(fd);
    }
  }
  InstallSignalHandlers();
  (void)::setenv("PATH", kDevicePath, 1);
  // Only fwpilot itself tells the validator where to put its result.
  (void)::unsetenv(kValidatorResultVariable);
  io::SetTemporaryTag("fwpilot");
}

}  // namespace norv::upgrader
