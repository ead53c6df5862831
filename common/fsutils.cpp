/*
 * Answers questions about a path with a fresh system call each time, so a result describes only
 * the moment of the call. The type, size, time and permission checks use stat and see the file
 * behind a link, while VerifyLink and LinkExists look at the link itself. Apart from
 * SetPermissions and the sync in MountFreeSpace, the functions only read.
 */
#include "common/fsutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/fdio.h"

namespace norv::upgrader::utils {
namespace {

using io::PrintLine;

constexpr size_t kSysFsReadSize = 128;

bool StatType(const std::string& path, mode_t type) {
  struct stat st {};
  // The whole type field is compared because type values share bits: S_IFBLK contains the S_IFDIR
  // bit, so testing that bit alone would take a block device for a directory.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

bool VerifyPermissions(const std::string& path, uint32_t expectedMode, bool verbose) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (verbose) {
      PrintLine("Unable to stat " + path);
    }
    return false;
  }
  // The mask drops the set-id and sticky bits, so a file with mode 04755 matches an expected 0755.
  uint32_t actualMode = st.st_mode & 0777;
  if (actualMode == expectedMode) {
    return true;
  }
  if (verbose) {
    // Both modes are printed in decimal: 0644 appears as 420.
    PrintLine("Expected permissions " + std::to_string(expectedMode));
    PrintLine("Actual permissions " + std::to_string(actualMode));
  }
  return false;
}

bool VerifyLink(const std::string& path, const std::string& expectedTarget, bool verbose) {
  // st_size of a link is its target's length, but some file systems report
  // 0 and the link may change between the calls: grow until the read fits.
  size_t capacity = 64;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_size > 0) {
    // readlink cuts a long target without an error, so only a result shorter than the buffer
    // proves that it fitted. The extra byte lets a 10-byte target pass at once with capacity 11; a
    // 64-byte target in 64 bytes causes another round with 128.
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  std::vector<char> buffer;
  ssize_t length = -1;
  for (;;) {
    buffer.resize(capacity);
    length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<size_t>(length) < buffer.size()) {
      break;
    }
    capacity *= 2;
  }
  if (length <= 0) {
    if (verbose) {
      PrintLine("Unable to read link from " + path);
    }
    return false;
  }
  std::string currentTarget(buffer.data(), static_cast<size_t>(length));
  if (currentTarget == expectedTarget) {
    return true;
  }
  if (verbose) {
    PrintLine("Current Target is " + currentTarget);
    PrintLine("Expected Target is " + expectedTarget);
  }
  return false;
}

bool DirectoryExists(const std::string& path) { return StatType(path, S_IFDIR); }

bool FileExists(const std::string& path) { return StatType(path, S_IFREG); }

bool LinkExists(const std::string& path, bool verbose) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (verbose) {
      PrintLine("Unable to lstat " + path);
    }
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    return true;
  }
  if (verbose) {
    PrintLine("Link " + path + " has mode " + std::to_string(st.st_mode));
  }
  return false;
}

bool FileSize(const std::string& path, uint32_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  size = static_cast<uint32_t>(st.st_size);
  return true;
}

int32_t FileModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  // A file dated exactly at the epoch gives 0 too, so 0 alone does not prove that stat failed.
  return static_cast<int32_t>(st.st_mtim.tv_sec);
}

bool SetPermissions(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

uint32_t FreeBytes(uint64_t blockSize, uint64_t blocksAvailable) {
  constexpr uint64_t kMax = UINT32_MAX;
  // Division instead of a 64-bit product, which could itself overflow.
  if (blocksAvailable != 0 && blockSize > kMax / blocksAvailable) {
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(blockSize * blocksAvailable);
}

// The path is taken by value: the measurement works on its own copy.
// cppcheck-suppress passedByValue
bool MountFreeSpace(std::string path, uint32_t& freeBytes) {  // NOLINT(performance-unnecessary-value-param)
  ::sync();
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    return false;
  }
  // f_bavail leaves out blocks reserved for privileged users, so the result can be lower than the
  // total free space.
  freeBytes = FreeBytes(vfs.f_bsize, vfs.f_bavail);
  return true;
}

bool ReadStringFromSysFSHandle(const std::string& path, std::string& value) {
  io::UniqueFd fd = io::Open(path, O_RDONLY);
  if (!fd.Valid()) {
    PrintLine("Unable to open device path: " + path);
    return false;
  }
  char buffer[kSysFsReadSize] = {};
  ssize_t count = io::ReadOnce(fd.Get(), buffer, sizeof buffer);
  // Closing may change errno, so the value left by the read is put back; PrintLine keeps it as
  // well.
  int readErrno = errno;
  fd.Reset();
  errno = readErrno;
  if (count <= 0) {
    PrintLine("Unsuccessful read from " + path);
    return false;
  }
  // A read that fills the buffer leaves no terminating NUL, so the search for one is bounded by
  // count.
  std::string text(buffer, ::strnlen(buffer, static_cast<size_t>(count)));
  size_t newline = text.find('\n');
  if (newline != std::string::npos) {
    text.erase(newline);
  }
  // Text that starts with a newline or NUL gives an empty value and still counts as success.
  value = std::move(text);
  return true;
}

}  // namespace norv::upgrader::utils
