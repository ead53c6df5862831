#include "common/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norv::io {

namespace {

// Repeats call while it fails with EINTR; returns its last result.
template <typename Call>
auto RetryOnEintr(Call call) {
  auto result = call();
  // errno is looked at only after a negative result, since a successful call may leave an old
  // EINTR in it.
  while (result < 0 && errno == EINTR) {
    result = call();
  }
  return result;
}

// Writes all count bytes through writeSome(bytes, count, done), which writes
// some of them and returns how many, continuing after partial writes and
// EINTR.
template <typename WriteSome>
bool WriteAll(const void* buffer, size_t count, WriteSome writeSome) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    // Only the interrupted call is repeated, so done never counts bytes twice. With count 10 and a
    // first write of 4, the next call gets bytes + 4, 6 left and done 4.
    const ssize_t n = RetryOnEintr([&] { return writeSome(bytes + done, count - done, done); });
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      // Not expected from a regular file or pipe; looping would spin forever.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until count bytes are in or the end comes, through
// readSome(bytes, count, done), which reads once and returns how many,
// retrying on EINTR.
template <typename ReadSome>
ssize_t ReadUntilFull(void* buffer, size_t count, ReadSome readSome) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = RetryOnEintr([&] { return readSome(bytes + done, count - done, done); });
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

UniqueFd Open(const std::string& path, int flags, mode_t mode) {
  return UniqueFd(RetryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

UniqueFd OpenAt(int directory, const std::string& name, int flags, mode_t mode) {
  return UniqueFd(RetryOnEintr([&] { return ::openat(directory, name.c_str(), flags | O_CLOEXEC, mode); }));
}

ssize_t ReadOnce(int fd, void* buffer, size_t count) {
  return RetryOnEintr([&] { return ::read(fd, buffer, count); });
}

ssize_t ReadFull(int fd, void* buffer, size_t count) {
  return ReadUntilFull(buffer, count,
                       [fd](unsigned char* at, size_t wanted, size_t) { return ::read(fd, at, wanted); });
}

ssize_t PReadFull(int fd, void* buffer, size_t count, off_t offset) {
  return ReadUntilFull(buffer, count, [fd, offset](unsigned char* at, size_t wanted, size_t done) {
    return ::pread(fd, at, wanted, offset + static_cast<off_t>(done));
  });
}

bool WriteFull(int fd, const void* buffer, size_t count) {
  return WriteAll(buffer, count,
                  [fd](const unsigned char* bytes, size_t left, size_t /*done*/) { return ::write(fd, bytes, left); });
}

bool PWriteFull(int fd, const void* buffer, size_t count, off_t offset) {
  return WriteAll(buffer, count, [fd, offset](const unsigned char* bytes, size_t left, size_t done) {
    // pwrite does not move the file offset, so each position is worked out here: offset 100 with 4
    // bytes done continues at 104.
    return ::pwrite(fd, bytes, left, offset + static_cast<off_t>(done));
  });
}

bool SetOwnerAndMode(int fd, uid_t owner, gid_t group, mode_t mode) {
  const bool changeOwner = owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1);
  return (!changeOwner || ::fchown(fd, owner, group) == 0) && ::fchmod(fd, mode) == 0;
}

bool SyncFd(int fd) {
  return RetryOnEintr([fd] { return ::fsync(fd); }) == 0;
}

bool SyncFileSystem(int fd) {
  if (RetryOnEintr([fd] { return ::syncfs(fd); }) != 0) {
    return false;
  }
  // A file system stopped by an error (ext4 with errors=remount-ro aborts
  // its journal) answers syncfs with success and writes nothing, and may not
  // even show as read only: what it had not committed is lost. It still
  // refuses any change, so an unnamed file, made and dropped at once, tells.
  // Where no unnamed file can be made (another error) nothing is told.
  const UniqueFd probe = OpenAt(fd, ".", O_TMPFILE | O_WRONLY, 0600);
  return probe.Valid() || (errno != EROFS && errno != EIO);
}

bool DeviceOf(const std::string& path, dev_t& device) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return false;
  }
  device = info.st_dev;
  return true;
}

bool SyncDirectory(const std::string& directory) {
  UniqueFd fd = Open(directory, O_RDONLY | O_DIRECTORY);
  if (!fd.Valid()) {
    return false;
  }
  if (!SyncFd(fd.Get())) {
    // Closing the descriptor may overwrite errno, and the caller needs the cause of the failed
    // sync.
    int savedErrno = errno;
    fd.Reset();
    errno = savedErrno;
    return false;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  // dirname(3) semantics, without its habit of modifying the argument.
  if (path.empty()) {
    return ".";
  }
  // For "/a//b/", end drops from 6 to 5, the slash before "b" is found at 3 and moves back to 2,
  // and the result is "/a". Stopping at end 1 keeps a path of slashes alone from becoming empty,
  // so "//" gives "/".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;  // trailing slashes belong to the last component
  }
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) {
    return ".";
  }
  while (slash > 0 && path[slash - 1] == '/') {
    --slash;
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

}  // namespace norv::io
