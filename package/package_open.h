#pragma once

#include <string>

#include "common/unique_fd.h"

namespace norv::upgradeFile {

// Opens a package for one pass over it. With descriptor -1 the package is
// path itself, never taken through a symbolic link (O_NOFOLLOW). Otherwise
// it is the file already open at descriptor, which the caller keeps open: a
// duplicate positioned at the start is returned and path is not looked at,
// so every pass reads the file that was opened, whatever path names since.
// O_NONBLOCK makes a FIFO or device that only looks like a package fail at
// its first read instead of blocking. A file of 2 GiB or more fails with
// EOVERFLOW, as an open without large-file support does on the device; past
// that size its offsets would wrap. On failure the result is invalid and
// errno tells why.
[[nodiscard]] io::UniqueFd OpenPackageForReading(const std::string& path, int descriptor);

}  // namespace norv::upgradeFile
