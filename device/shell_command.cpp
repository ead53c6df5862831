#include "device/shell_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <vector>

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

}  // namespace

int RunShellCommand(const std::string& text) { return RunShellCommand(text, {}); }

int RunShellCommand(const std::string& text, const std::vector<std::string>& variables) {
  SpawnAttributes attributes;
  if (!attributes.SetDefaultSignals()) {
    return -1;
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
  pid_t child = -1;
  if (posix_spawn(&child, "/bin/sh", nullptr, attributes.Get(), argv, envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child ? status : -1;
}

}  // namespace norv::upgrader
