// treemend with a pause between its validation and its repair, for tests
// that change the device at exactly that moment: when /tmp/before-repair
// exists, the real shell runs it there and the repair starts once it has
// ended. Staged as /tmp/treemend in place of the program itself; the device
// build has no such pause.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "format/database_schema.h"
#include "validator/treemend_main.h"

namespace {

constexpr char kScript[] = "/tmp/before-repair";

void RunBeforeRepair() {
  if (::access(kScript, R_OK) != 0) {
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/dash", "dash", kScript, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = norv::upgrader::TreemendMain(std::vector<std::string>(argv, argv + argc), RunBeforeRepair,
                                                  norv::format::kInstalledStateFile);
  closelog();
  return status;
}
