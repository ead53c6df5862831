// PID 1 of the sandbox's PID namespace: runs the given command and reaps
// every orphan, noting the process name of each ("wdfeed\n") before it goes.
// A feeder killed right after it started, before it could note anything
// itself, still shows up here. Exits with the command's status; the kernel
// then ends every other process of the namespace.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "records.h"

static void NoteReaped(const char* log, pid_t pid) {
  char path[48];
  (void)snprintf(path, sizeof path, "/proc/%ld/comm", (long)pid);  // fits: pids have at most 7 digits
  char name[64];
  ssize_t length = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    length = read(fd, name, sizeof name - 1);
    close(fd);
  }
  if (length > 0) {
    AppendRecord(log, name, (size_t)length);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    static const char usage[] = "usage: sandbox-init LOG COMMAND [ARGS...]\n";
    ssize_t ignored = write(2, usage, sizeof usage - 1);
    (void)ignored;
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    return 2;
  }
  if (child == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) {
        continue;
      }
      return 2;
    }
    pid_t pid = info.si_pid;
    if (pid != child) {
      NoteReaped(argv[1], pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}
