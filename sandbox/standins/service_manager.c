// The device's service manager as far as the upgrade sees it: a process
// named service-manager that records every signal it receives ("N\n") and
// keeps running. It touches READY once its signals are blocked, so that no
// signal sent after that is lost. SIGRTMAX is the sandbox's own: every signal
// pending before it has been recorded when it touches FLUSHED.
#include <signal.h>
#include <stdio.h>

#include "records.h"

int main(int argc, char** argv) {
  const char* log = argc > 1 ? argv[1] : SANDBOX_RECORDS "/signals";
  const char* ready = argc > 2 ? argv[2] : SANDBOX_RECORDS "/service-manager.ready";
  const char* flushed = argc > 3 ? argv[3] : SANDBOX_RECORDS "/service-manager.flushed";
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_BLOCK, &all, NULL) != 0) {
    return 1;
  }
  AppendRecord(ready, "", 0);
  for (;;) {
    // Pending signals come lowest number first, so SIGRTMAX comes last.
    int signo = sigwaitinfo(&all, NULL);
    if (signo <= 0) {
      continue;
    }
    if (signo == SIGRTMAX) {
      AppendRecord(flushed, "", 0);
      continue;
    }
    char line[16];
    int length = snprintf(line, sizeof line, "%d\n", signo);
    AppendRecord(log, line, (size_t)length);
  }
}
