#include "fetch/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "fetch/device_paths.h"

namespace norv::fetch {
namespace {

constexpr int kFeederAttempts = 3;

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool CopyAll(int from, int to) {
  std::vector<char> buffer(size_t{64} * 1024);
  for (;;) {
    const ssize_t got = io::ReadOnce(from, buffer.data(), buffer.size());
    if (got <= 0) {
      return got == 0;
    }
    if (!io::WriteFull(to, buffer.data(), static_cast<size_t>(got))) {
      return false;
    }
  }
}

}  // namespace

bool InstallFeeder(const std::string& name, std::string& feederPath, std::string& error) {
  const std::string source = std::string(kFeederSource) + name;
  const std::string target = std::string(kTmp) + "/" + name;
  io::UniqueFd in = io::Open(source, O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = in.Valid() ? source + ": not a regular file" : Failed(source);
    return false;
  }
  // Only a file this call made is written: whatever stands at the name
  // (another user's file or link) is removed, never opened, and the
  // creation tried again.
  io::UniqueFd out;
  for (int attempt = 0; attempt < kFeederAttempts && !out.Valid(); ++attempt) {
    out = io::Open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (!out.Valid() && (errno != EEXIST || ::unlink(target.c_str()) != 0)) {
      break;
    }
  }
  if (!out.Valid() || !CopyAll(in.Get(), out.Get()) || !io::SetOwnerAndMode(out.Get(), 0, 0, 0700) ||
      !io::SyncFd(out.Get())) {
    error = Failed(target);
    if (out.Valid()) {
      (void)::unlink(target.c_str());
    }
    return false;
  }
  feederPath = target;
  return true;
}

bool StartDriver(const std::string& fwpilot, const std::string& feederPath, int64_t now, std::string& error) {
  // fwpilot starts the watchdog daemon at its end, in this unit: when
  // fwpilot exits, only fwpilot may be stopped, never the daemon.
  std::vector<std::string> words = {
      kSystemdRun, "--unit=fwpilot-upgrade-" + std::to_string(now), "--property=KillMode=process", "--collect", fwpilot,
      feederPath};
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    error = Failed("fork");
    return false;
  }
  if (child == 0) {
    ::execv(kSystemdRun, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = std::string(kSystemdRun) + " could not start " + fwpilot;
    return false;
  }
  return true;
}

}  // namespace norv::fetch
