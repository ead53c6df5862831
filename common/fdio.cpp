#include "common/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norv::io {

UniqueFd Open(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

ssize_t ReadOnce(int fd, void* buffer, size_t count) {
  ssize_t n = -1;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReadFull(int fd, void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ReadOnce(fd, bytes + done, count - done);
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

bool WriteFull(int fd, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      // Not expected from a regular file or pipe; looping would spin forever.
      errno = EIO;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool PWriteFull(int fd, const void* buffer, size_t count, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, bytes, count, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool SyncFd(int fd) {
  int rc = -1;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SyncFileSystem(int fd) {
  int rc = -1;
  do {
    rc = ::syncfs(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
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
