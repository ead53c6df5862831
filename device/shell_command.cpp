#include "device/shell_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <vector>

#include "common/fdio.h"
#include "common/unique_fd.h"

namespace norv::upgrader {
namespace {

// Owner of a posix_spawnattr_t.
class SpawnAttributes {
 public:
  SpawnAttributes() : valid_(posix_spawnattr_init(&attributes_) == 0) {}
  ~SpawnAttributes() {
    if (valid_) {
      (void)posix_spawnattr_destroy(&attributes_);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Every signal at its default, none blocked, in the child.
  [[nodiscard]] bool SetDefaultSignals() {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    return valid_ && posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
  [[nodiscard]] const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool valid_ = false;
};

// The process's environment without the variables named in variables, then
// variables: the strings a spawned child gets.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& variables) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string inherited = *entry;
    bool replaced = false;
    for (const std::string& variable : variables) {
      const size_t name = variable.find('=');
      replaced = replaced || (name != std::string::npos && inherited.compare(0, name + 1, variable, 0, name + 1) == 0);
    }
    if (!replaced) {
      entries.push_back(inherited);
    }
  }
  entries.insert(entries.end(), variables.begin(), variables.end());
  return entries;
}

// Starts "/bin/sh -c -- text" with the variables; false when it cannot.
bool StartShell(const std::string& text, const std::vector<std::string>& variables, pid_t& child) {
  SpawnAttributes attributes;
  if (!attributes.SetDefaultSignals()) {
    return false;
  }
  // posix_spawn takes non-const argument strings; the child gets copies.
  std::string shell = "sh";
  std::string option = "-c";
  std::string endOfOptions = "--";
  std::string command = text;
  char* argv[] = {shell.data(), option.data(), endOfOptions.data(), command.data(), nullptr};
  std::vector<std::string> environment = ChildEnvironment(variables);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  return posix_spawn(&child, "/bin/sh", nullptr, attributes.Get(), argv, envp.data()) == 0;
}

// Waits for the child; its status, or -1. WNOHANG gives 0 while it runs.
pid_t WaitFor(pid_t child, int& status, int flags) {
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, flags);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

// Splits what the pipe gives into lines, dropping over-long ones whole.
class LineSplitter {
 public:
  explicit LineSplitter(const OutputLine& line) : line_(line) {}

  void Take(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (bytes[i] == '\n') {
        if (!overlong_) {
          line_(pending_);
        }
        pending_.clear();
        overlong_ = false;
      } else if (pending_.size() < kOutputLineLimit) {
        pending_ += bytes[i];
      } else {
        overlong_ = true;
      }
    }
  }

 private:
  const OutputLine& line_;
  std::string pending_;
  bool overlong_ = false;
};

// Reads the pipe while the child runs. Returns once every writer closed it,
// or once the child has ended and nothing more is there to read (something
// it left running may hold the pipe open).
void ReadWhileRunning(int pipe, pid_t child, int& status, bool& waited, const OutputLine& line) {
  LineSplitter splitter(line);
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {pipe, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 200);
    if (polled < 0 && errno != EINTR) {
      return;
    }
    if (polled > 0) {
      const ssize_t got = io::ReadOnce(pipe, buffer, sizeof buffer);
      if (got > 0) {
        splitter.Take(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || errno != EAGAIN) {
        return;
      }
    }
    if (!waited && WaitFor(child, status, WNOHANG) == child) {
      waited = true;
    } else if (waited && polled == 0) {
      return;
    }
  }
}

}  // namespace

int RunShellCommand(const std::string& text) { return RunShellCommand(text, {}); }

int RunShellCommand(const std::string& text, const std::vector<std::string>& variables) {
  pid_t child = -1;
  if (!StartShell(text, variables, child)) {
    return -1;
  }
  int status = 0;
  return WaitFor(child, status, 0) == child ? status : -1;
}

int RunShellCommandReading(const std::string& text, std::vector<std::string> variables,
                           const std::string& descriptorVariable, const OutputLine& line) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return RunShellCommand(text, variables);
  }
  io::UniqueFd reading(ends[0]);
  io::UniqueFd writing(ends[1]);
  // The shell's copy: above 2, without close-on-exec, and blocking (the
  // writer decides how it writes).
  io::UniqueFd inherited(::fcntl(writing.Get(), F_DUPFD, 3));
  const int flags = inherited.Valid() ? ::fcntl(inherited.Get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(inherited.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return RunShellCommand(text, variables);
  }
  writing.Reset();
  variables.push_back(descriptorVariable + "=" + std::to_string(inherited.Get()));
  pid_t child = -1;
  const bool started = StartShell(text, variables, child);
  inherited.Reset();  // the pipe ends when the shell's copy does
  if (!started) {
    return -1;
  }
  int status = 0;
  bool waited = false;
  ReadWhileRunning(reading.Get(), child, status, waited, line);
  if (!waited && WaitFor(child, status, 0) != child) {
    return -1;
  }
  return status;
}

}  // namespace norv::upgrader
