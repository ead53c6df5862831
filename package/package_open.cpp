#include "package/package_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fdio.h"
#include "package/header_layout.h"

namespace norv::upgradeFile {
namespace {

// A duplicate shares the file offset with descriptor: it starts at 0.
io::UniqueFd Duplicate(int descriptor) {
  io::UniqueFd fd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  if (fd.Valid() && ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

}  // namespace

io::UniqueFd OpenPackageForReading(const std::string& path, int descriptor) {
  io::UniqueFd fd = descriptor >= 0 ? Duplicate(descriptor) : io::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat st {};
  if (fd.Valid() && ::fstat(fd.Get(), &st) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  } else if (fd.Valid() && static_cast<uint64_t>(st.st_size) >= layout::kPackageLimit) {
    fd.Reset();
    errno = EOVERFLOW;
  }
  return fd;
}

}  // namespace norv::upgradeFile
