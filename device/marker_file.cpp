#include "device/marker_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/fdio.h"
#include "common/unique_fd.h"

namespace norv::upgrader {
namespace {

// Why an open failed with error: what lies at the path when that explains it
// better than the error (a refused link gives ELOOP, ENOTDIR or, under the
// kernel's protection of links in sticky folders, EACCES).
std::string Reason(int directoryFd, const std::string& name, int error) {
  struct stat info {};
  if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) {
      return "it is a symbolic link";
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      return "it is not a regular file";
    }
  }
  return std::strerror(error);
}

}  // namespace

bool CreateMarkerFile(const std::string& path, std::string& reason) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    reason = "not a file path";
    return false;
  }
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  const io::UniqueFd directory = io::Open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!directory.Valid()) {
    reason = "folder " + folder + ": " + Reason(AT_FDCWD, folder, errno);
    return false;
  }
  // Read-only: nothing is ever written, and a FIFO opens at once without
  // waiting for a writer, so that it can be refused below.
  const io::UniqueFd marker = io::OpenAt(directory.Get(), name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (!marker.Valid()) {
    reason = Reason(directory.Get(), name, errno);
    return false;
  }
  struct stat info {};
  if (::fstat(marker.Get(), &info) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = "it is not a regular file";
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
