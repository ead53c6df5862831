#include "tests/support/traced_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace norv::test::traced {
namespace {

struct State {
  std::mutex mutex;
  bool tracing = false;
  std::vector<Event> events;
  std::map<Call, std::function<void(const std::string&)>> hooks;
};

State& TheState() {
  static State state;
  return state;
}

// Set while a hook runs: what the hook does is the test's, not the code's.
bool& InHook() {
  thread_local bool inHook = false;
  return inHook;
}

// Runs the hook set for call, if any, then notes the call. errno is kept
// for the real call's caller.
void Enter(Call call, int fd, const char* name) {
  const int savedErrno = errno;
  std::function<void(const std::string&)> hook;
  {
    State& state = TheState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.hooks.find(call);
    if (state.tracing && found != state.hooks.end()) {
      hook = std::move(found->second);
      state.hooks.erase(found);
    }
  }
  if (InHook()) {
    return;
  }
  if (hook) {
    InHook() = true;
    hook(name != nullptr ? name : "");
    InHook() = false;
  }
  Event event{call, 0, false, name != nullptr ? name : ""};
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    event.inode = st.st_ino;
    event.directory = S_ISDIR(st.st_mode);
  }
  State& state = TheState();
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.tracing) {
      state.events.push_back(std::move(event));
    }
  }
  errno = savedErrno;
}

// The C library's own function of that name.
template <typename Function>
Function Real(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    (void)std::fprintf(stderr, "traced calls: no %s to forward to\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

}  // namespace

void Start() {
  State& state = TheState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  state.events.clear();
  state.tracing = true;
}

std::vector<Event> Stop() {
  State& state = TheState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  state.tracing = false;
  state.hooks.clear();
  return std::move(state.events);
}

void Before(Call call, std::function<void(const std::string& name)> hook) {
  State& state = TheState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  state.hooks[call] = std::move(hook);
}

}  // namespace norv::test::traced

using norv::test::traced::Call;
using norv::test::traced::Enter;
using norv::test::traced::Real;

// The C library's headers name the parameters with reserved identifiers;
// these definitions use ordinary names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  Enter(Call::kSync, fd, nullptr);
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  Enter(Call::kSync, fd, nullptr);
  return real(fd);
}

int syncfs(int fd) noexcept {
  static const auto real = Real<int (*)(int)>("syncfs");
  Enter(Call::kSyncAll, fd, nullptr);
  return real(fd);
}

int renameat(int oldDirectory, const char* oldName, int newDirectory, const char* newName) noexcept {
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  Enter(Call::kRename, -1, newName);
  return real(oldDirectory, oldName, newDirectory, newName);
}

int linkat(int oldDirectory, const char* oldName, int newDirectory, const char* newName, int flags) noexcept {
  static const auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  Enter(Call::kLink, -1, oldName);
  return real(oldDirectory, oldName, newDirectory, newName, flags);
}

int chmod(const char* path, mode_t mode) noexcept {
  static const auto real = Real<int (*)(const char*, mode_t)>("chmod");
  Enter(Call::kPathChmod, -1, path);
  return real(path, mode);
}

int fchmodat(int directory, const char* name, mode_t mode, int flags) noexcept {
  static const auto real = Real<int (*)(int, const char*, mode_t, int)>("fchmodat");
  Enter(Call::kPathChmod, -1, name);
  return real(directory, name, mode, flags);
}

int fchmod(int fd, mode_t mode) noexcept {
  static const auto real = Real<int (*)(int, mode_t)>("fchmod");
  Enter(Call::kFdChmod, fd, nullptr);
  return real(fd, mode);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

// openat by its link names: with 64-bit file offsets the headers send calls
// of openat to openat64.
extern "C" int TracedOpenat(int directory, const char* name, int flags, ...) __asm__("openat");
extern "C" int TracedOpenat64(int directory, const char* name, int flags, ...) __asm__("openat64");

namespace {

template <typename Real>
int Openat(Real real, int directory, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    Enter(Call::kCreate, -1, name);
  }
  return real(directory, name, flags, mode);
}

}  // namespace

int TracedOpenat(int directory, const char* name, int flags, ...) {
  static const auto real = Real<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return Openat(real, directory, name, flags, mode);
}

int TracedOpenat64(int directory, const char* name, int flags, ...) {
  static const auto real = Real<int (*)(int, const char*, int, ...)>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return Openat(real, directory, name, flags, mode);
}
