#include "tools/support/quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/fdio.h"
#include "common/unique_fd.h"

namespace norv::tools {

QuietStdout::QuietStdout(bool active) {
  if (!active) {
    return;
  }
  (void)std::fflush(stdout);
  io::UniqueFd null = io::Open("/dev/null", O_WRONLY);
  if (!null.Valid()) {
    return;
  }
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_ >= 0 && ::dup2(null.Get(), STDOUT_FILENO) < 0) {
    ::close(saved_);
    saved_ = -1;
  }
}

QuietStdout::~QuietStdout() {
  if (saved_ < 0) {
    return;
  }
  (void)std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace norv::tools
