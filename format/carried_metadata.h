#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a package database carries of an entry beyond its type and content
// (the uid, gid and mode columns and the xattrs table of database_schema.h),
// and which extended attributes belong to the tree.
namespace norv::format {

struct Xattr {
  std::string name;
  std::string value;  // raw bytes, as getxattr returns them
};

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
[[nodiscard]] bool IsCarriedAttribute(std::string_view name);

}  // namespace norv::format
