/*
 * Helpers that subcommands share: finding a help request, printing an error with its exit status,
 * silencing standard output for a scope, and splitting the arguments of a command whose one option
 * is --progress. Both argument scanners treat what follows "--" as operands, so a file named -h
 * can still be given.
 */
#include "tools/cli_support.h"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/fdio.h"
#include "common/unique_fd.h"

namespace norv::tools {

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    if (arg == "--help" || arg == "-h") {
      return true;
    }
  }
  return false;
}

int UsageError(const std::string& command, const std::string& message) {
  (void)std::fprintf(stderr, "fwpack %s: %s (try 'fwpack %s --help')\n", command.c_str(), message.c_str(),
                     command.c_str());
  return 2;
}

int Failure(const std::string& command, const std::string& message) {
  (void)std::fprintf(stderr, "fwpack %s: %s\n", command.c_str(), message.c_str());
  return 1;
}

QuietStdout::QuietStdout(bool active) {
  if (!active) {
    return;
  }
  (void)std::fflush(stdout);
  io::UniqueFd null = io::Open("/dev/null", O_WRONLY);
  if (!null.Valid()) {
    return;
  }
  // Keeps the real standard output under another descriptor. A non-negative saved_ is also what
  // tells the destructor that there is something to restore.
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_ >= 0 && ::dup2(null.Get(), STDOUT_FILENO) < 0) {
    ::close(saved_);
    saved_ = -1;
  }
}

// Flushing comes before the restore: text still buffered from the silenced scope would otherwise
// appear on the real output.
QuietStdout::~QuietStdout() {
  if (saved_ < 0) {
    return;
  }
  (void)std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

// progress and operands are written only on success, unknown only on failure. For example,
// "--progress - -- -x" gives progress and the operands "-" and "-x": a lone "-" is too short to be
// an option.
bool SplitProgressOption(const std::vector<std::string>& args, bool& progress, std::vector<std::string>& operands,
                         std::string& unknown) {
  bool wantsProgress = false;
  std::vector<std::string> found;
  bool optionsDone = false;
  for (const std::string& arg : args) {
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg == "--progress") {
      wantsProgress = true;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      unknown = arg;
      return false;
    } else {
      found.push_back(arg);
    }
  }
  progress = wantsProgress;
  operands = std::move(found);
  return true;
}

}  // namespace norv::tools
