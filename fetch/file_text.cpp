#include "fetch/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fdio.h"

namespace norv::fetch {

bool ReadSmallFile(const std::string& path, size_t maxSize, std::string& text, std::string& error) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    error = path + ": larger than " + std::to_string(maxSize) + " bytes";
    return false;
  }
  std::vector<char> buffer(static_cast<size_t>(st.st_size) + 1);
  const ssize_t got = io::ReadFull(fd.Get(), buffer.data(), buffer.size());
  if (got < 0 || static_cast<size_t>(got) > maxSize) {
    error = path + (got < 0 ? ": cannot be read" : ": grew while read");
    return false;
  }
  text.assign(buffer.data(), static_cast<size_t>(got));
  return true;
}

bool Absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace norv::fetch
