#pragma once

#include <string>

#include "common/unique_fd.h"

namespace norv::upgrader {

enum class UploadEntry {
  kOpened,   // package holds the regular file the entry names
  kSkipped,  // nothing there that could be a package (a folder, FIFO, device, a dangling link)
  kRefused,  // a symbolic link no trusted user made: reason says which
};

// Opens the upload entry at path for reading. A regular file is opened as
// it is. A symbolic link is followed when root (or this user) owns it, its
// target walked by io::OpenParentDirectory, whose intermediate links obey
// the same rule; a chain of such links ends at a regular file or not at all.
// A link of any other user is refused, at the entry or further along the
// chain: in a folder that others may write to, it would point the driver at
// a file of the attacker's choosing. The link that was checked is the link
// that is read (one O_PATH descriptor for both), and the file is opened
// with O_NOFOLLOW and checked to be the one examined, so nothing swapped in
// between is taken. FIFOs and devices are never opened for reading. package
// is written on kOpened, reason on kRefused.
[[nodiscard]] UploadEntry OpenUploadEntry(const std::string& path, io::UniqueFd& package, std::string& reason);

}  // namespace norv::upgrader
