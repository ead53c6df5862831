/*
 * Walks an absolute path from "/" one component at a time, keeping a descriptor for the current
 * entry and a printable path for messages. Each entry's owner and mode are checked before the next
 * is opened relative to it, so a failure names the first entry that breaks the rule.
 */
#include "device/root_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fdio.h"

namespace norv::upgrader {
namespace {

bool OwnedByRootAlone(const struct stat& st, const std::string& what, std::string& reason) {
  if (st.st_uid != 0) {
    reason = what + " is owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = what + " is writable by group or others";
    return false;
  }
  return true;
}

// Why what could not be opened as the kind of entry the walk wanted.
std::string OpenFailure(const std::string& what, int error) {
  if (error == ELOOP) {
    return what + " is a symbolic link";
  }
  if (error == ENOENT) {
    return what + " does not exist";
  }
  return what + ": " + std::strerror(error);
}

// Empty parts are dropped, so "/usr//sbin/" gives "usr" and "sbin".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    const size_t end = path.find('/', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) {
      parts.push_back(part);
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool CheckRootOnlyFile(const std::string& path, std::string& reason) {
  const std::vector<std::string> parts = Components(path);
  if (path.empty() || path[0] != '/' || parts.empty()) {
    reason = path + " is no absolute path of a file";
    return false;
  }
  io::UniqueFd current = io::Open("/", O_RDONLY | O_DIRECTORY);
  std::string walked = "/";
  // i counts the components opened so far: for "/usr/sbin/x" the checks run at i = 0 for "/" up to
  // i = 3 for the file, where the walk ends.
  for (size_t i = 0;; ++i) {
    struct stat st {};
    if (!current.Valid() || ::fstat(current.Get(), &st) != 0) {
      reason = OpenFailure(walked, errno);
      return false;
    }
    if (!OwnedByRootAlone(st, walked, reason)) {
      return false;
    }
    if (i == parts.size()) {
      if (!S_ISREG(st.st_mode)) {
        reason = walked + " is not a regular file";
        return false;
      }
      return true;
    }
    // Only the last component may be something other than a folder; its type is settled by S_ISREG
    // on the next pass.
    const bool last = i + 1 == parts.size();
    // O_NONBLOCK: a FIFO planted as the file does not stop the walk.
    const int flags = O_RDONLY | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
    walked = (walked == "/" ? "" : walked) + "/" + parts[i];
    // The old descriptor is still open while OpenAt uses it, and is replaced only by the result.
    current = io::OpenAt(current.Get(), parts[i], flags);
    if (!current.Valid()) {
      reason = OpenFailure(walked, errno);
      return false;
    }
  }
}

}  // namespace norv::upgrader
