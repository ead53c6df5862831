#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "common/fdio.h"

namespace norv::io {
namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kSuffixLength = 8;
constexpr int kNameAttempts = 100;

uint64_t Seed() {
  uint64_t seed = 0;
  // Non-blocking: early in boot the entropy pool may not be ready, and the
  // names need only be hard to guess, since the exclusive create is what
  // makes them safe.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
         (static_cast<uint64_t>(::getpid()) << 40);
}

// splitmix64 over a process-wide counter.
uint64_t NextRandom() {
  static std::atomic<uint64_t> state{Seed()};
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// "<dir>/.<basename>.<random>", in the same directory as path so that a
// rename can replace path. The basename is shortened where the whole name
// would exceed NAME_MAX.
std::string TempNameFor(const std::string& path) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t slash = path.rfind('/');
  size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  std::string base = path.substr(baseStart, kNameMax - kSuffixLength - 2);
  std::string name = path.substr(0, baseStart) + "." + base + ".";
  uint64_t bits = NextRandom();
  for (size_t i = 0; i < kSuffixLength; ++i) {
    name += kAlphabet[bits % (sizeof kAlphabet - 1)];
    bits /= sizeof kAlphabet - 1;
  }
  return name;
}

// Calls create(candidate) with fresh temporary names for path until one does
// not exist yet. create returns false with errno set; only EEXIST retries.
template <typename Create>
bool CreateUnique(const std::string& path, Create create, std::string& tempPath) {
  if (path.empty() || path.back() == '/') {
    errno = EINVAL;  // no file name to put beside
    return false;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = TempNameFor(path);
    if (create(candidate)) {
      tempPath = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;  // errno is still EEXIST
}

void RemovePreservingErrno(const std::string& path) {
  int savedErrno = errno;
  ::unlink(path.c_str());
  errno = savedErrno;
}

}  // namespace

AtomicFile::~AtomicFile() { Abandon(); }

bool AtomicFile::Create(const std::string& targetPath, mode_t mode) {
  Abandon();
  UniqueFd fd;
  std::string tempPath;
  auto create = [&](const std::string& candidate) {
    fd = Open(candidate, O_CREAT | O_EXCL | O_WRONLY, mode);
    return fd.Valid();
  };
  if (!CreateUnique(targetPath, create, tempPath)) {
    return false;
  }
  fd_ = std::move(fd);
  targetPath_ = targetPath;
  tempPath_ = std::move(tempPath);
  return true;
}

bool AtomicFile::Write(const void* data, size_t count) {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  return WriteFull(fd_.Get(), data, count);
}

bool AtomicFile::Commit(bool durable) {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  if (durable && !SyncFd(fd_.Get())) {
    Abandon();
    return false;
  }
  if (!Close() || !Rename()) {
    return false;
  }
  return !durable || SyncDirectory(DirectoryOf(targetPath_));
}

bool AtomicFile::Close() {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  // A failing close can be the first report of a lost write (NFS, quotas).
  // EINTR is not one: on Linux the descriptor is closed either way.
  if (::close(fd_.Release()) != 0 && errno != EINTR) {
    Abandon();
    return false;
  }
  return true;
}

bool AtomicFile::Rename() {
  if (fd_.Valid() || tempPath_.empty()) {
    errno = EBADF;  // still open, or nothing kept
    return false;
  }
  if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
    Abandon();
    return false;
  }
  tempPath_.clear();
  return true;
}

void AtomicFile::Abandon() {
  int savedErrno = errno;
  fd_.Reset();
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
  errno = savedErrno;
}

bool ReplaceWithSymlink(const std::string& path, const std::string& target) {
  std::string tempPath;
  auto create = [&](const std::string& candidate) { return ::symlink(target.c_str(), candidate.c_str()) == 0; };
  if (!CreateUnique(path, create, tempPath)) {
    return false;
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    RemovePreservingErrno(tempPath);
    return false;
  }
  return true;
}

}  // namespace norv::io
