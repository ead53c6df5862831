// treemend with a pause between its validation and its repair, for tests
// that change the device at exactly that moment: when /tmp/before-repair
// exists, the real shell runs it there and the repair starts once it has
// ended. Staged as /tmp/treemend in place of the program itself; the device
// build has no such pause.
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "validator/treemend_main.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace {

constexpr char kScript[] = "/tmp/before-repair";

void RunBeforeRepair() {
  if (::access(kScript, R_OK) != 0) {
    return;
  }
  char dash[] = "dash";
  char script[sizeof kScript];
  std::copy(kScript, kScript + sizeof kScript, script);
  char* argv[] = {dash, script, nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, "/bin/dash", nullptr, nullptr, argv, environ) != 0) {
    return;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = norv::upgrader::TreemendMain(std::vector<std::string>(argv, argv + argc), RunBeforeRepair);
  closelog();
  return status;
}
