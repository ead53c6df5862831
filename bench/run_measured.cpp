// Runs one command and writes "SECONDS MAXRSS_KIB STATUS" to a result file:
// the wall time from fork to exit, the peak resident set of the command (the
// largest of it and the children it waited for, as wait4 reports it) and its
// exit status (128 + N when killed by signal N).
//
//   fw_bench_run --result FILE [--stdout FILE] -- COMMAND [ARGS...]
//
// --stdout sends the command's standard output to FILE (/dev/null to drop it).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fdio.h"

namespace {

double Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int Usage() {
  (void)std::fprintf(stderr, "usage: fw_bench_run --result FILE [--stdout FILE] -- COMMAND [ARGS...]\n");
  return 2;
}

// Reads the options before "--"; command is the index of the command's name.
// False on a usage error.
bool ParseOptions(int argc, char** argv, std::string& resultPath, std::string& stdoutPath, int& command) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--result" || arg == "--stdout") && i + 1 < argc) {
      (arg == "--result" ? resultPath : stdoutPath) = argv[++i];
    } else {
      return false;
    }
  }
  if (resultPath.empty() || i >= argc) {
    return false;
  }
  command = i;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resultPath;
  std::string stdoutPath;
  int i = 0;
  if (!ParseOptions(argc, argv, resultPath, stdoutPath, i)) {
    return Usage();
  }

  const double start = Now();
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fw_bench_run: fork");
    return 1;
  }
  if (child == 0) {
    if (!stdoutPath.empty()) {
      norv::io::UniqueFd fd = norv::io::Open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!fd.Valid() || ::dup2(fd.Get(), STDOUT_FILENO) < 0) {
        std::perror("fw_bench_run: stdout");
        ::_exit(127);
      }
    }
    ::execvp(argv[i], argv + i);
    (void)std::fprintf(stderr, "fw_bench_run: %s: %s\n", argv[i], std::strerror(errno));
    ::_exit(127);
  }

  int status = 0;
  rusage usage{};
  pid_t waited = -1;
  do {
    waited = ::wait4(child, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  const double seconds = Now() - start;
  if (waited < 0) {
    std::perror("fw_bench_run: wait4");
    return 1;
  }
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  FILE* result = std::fopen(resultPath.c_str(), "w");
  if (result == nullptr) {
    std::perror("fw_bench_run: result file");
    return 1;
  }
  // glibc declares the rusage fields inside anonymous unions.
  const long maxRss = usage.ru_maxrss;  // NOLINT(cppcoreguidelines-pro-type-union-access)
  const bool written = std::fprintf(result, "%.6f %ld %d\n", seconds, maxRss, exitStatus) > 0;
  return std::fclose(result) == 0 && written ? 0 : 1;
}
