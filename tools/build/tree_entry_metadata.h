#pragma once

#include <string>

#include "format/carried_metadata.h"
#include "tools/build/tree_walk.h"

namespace norv::tools {

// Owner and mode from entry.st; for a directory or file also its carried
// attributes, read through fd when it is open (>= 0), else by path without
// following a link. A file system without attributes gives none. False with
// error set when the attributes cannot be read.
[[nodiscard]] bool ReadEntryMetadata(const TreeEntry& entry, int fd, format::EntryMetadata& metadata,
                                     std::string& error);

}  // namespace norv::tools
