#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/build/tree_walk.h"

namespace norv::tools {

struct Xattr {
  std::string name;
  std::string value;  // raw bytes, as getxattr returns them
};

// What the database records of an entry beyond its type and content.
struct EntryMetadata {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the twelve bits: permissions, set-id and sticky
  // Directories and files only: the attributes of the carried namespaces,
  // sorted by name so that equal trees give equal databases.
  std::vector<Xattr> xattrs;
};

// True for the attribute names the database carries: security.*, user.* and
// the two POSIX ACLs. Others (trusted.*, other system.* names) belong to the
// host's kernel or file system, not to the tree.
[[nodiscard]] bool IsCarriedXattr(const std::string& name);

// Owner and mode from entry.st; for a directory or file also its carried
// attributes, read through fd when it is open (>= 0), else by path without
// following a link. A file system without attributes gives none. False with
// error set when the attributes cannot be read.
[[nodiscard]] bool ReadEntryMetadata(const TreeEntry& entry, int fd, EntryMetadata& metadata, std::string& error);

}  // namespace norv::tools
