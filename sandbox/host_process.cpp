/*
 * Starts one host program without a shell, sends its output to a log and polls until it ends or
 * its time is up. SpawnAndWait gives the raw wait status, which RunHostProgram reduces to an exit
 * code.
 */
#include "sandbox/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace norv::sandbox {

int SpawnAndWait(const std::vector<std::string>& argv, const std::string& logPath, int timeoutMs, bool& timedOut) {
  timedOut = false;
  if (argv.empty()) {
    return -1;
  }
  // posix_spawn takes char* arguments; they point into a copy the child may not change.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  for (std::string& word : words) {
    args.push_back(word.data());
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order, so descriptor 1 is already the log when 2 is copied from it. Both
  // then share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // Blocked and ignored signals pass to a child across exec. The empty mask and the default
  // SIGPIPE and SIGCHLD keep the caller's settings from it.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawnError = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) {
    return -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const struct timespec step = {0, 2L * 1000 * 1000};
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return timedOut ? -1 : status;
    }
    if (done < 0 && errno != EINTR) {
      return -1;
    }
    if (!timedOut && std::chrono::steady_clock::now() >= deadline) {
      // The sandbox script's unshare runs with --kill-child: the whole sandbox goes with it.
      ::kill(pid, SIGKILL);
      // The loop goes on after the kill until waitpid collects the child, so no zombie stays
      // behind; the status it gives is then dropped for -1.
      timedOut = true;
    }
    nanosleep(&step, nullptr);
  }
}

int RunHostProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  constexpr int kHostProgramTimeoutMs = 600000;
  bool timedOut = false;
  const int status = SpawnAndWait(argv, logPath, kHostProgramTimeoutMs, timedOut);
  // A child that exits with 3 has wait status 768 on Linux and gives 3; one ended by a signal
  // gives -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norv::sandbox
