#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "format/carried_metadata.h"

// Trees that carry what a root file system needs beyond content and nine
// permission bits: owners, set-id and sticky bits, extended attributes and
// hard links. Made on the host as root, for tests that pack or record them.

namespace norv::test {

// A version 2 file capability: cap_net_raw, permitted and effective.
inline const std::string kCapNetRaw("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                    20);

// A POSIX access ACL (version 2): owner rwx, user 1000 r-x, group r-x,
// mask r-x, others r--; the mode's group bits are the mask's.
inline const std::string kAcl(
    "\x02\x00\x00\x00"
    "\x01\x00\x07\x00\xff\xff\xff\xff"
    "\x02\x00\x05\x00\xe8\x03\x00\x00"
    "\x04\x00\x05\x00\xff\xff\xff\xff"
    "\x10\x00\x05\x00\xff\xff\xff\xff"
    "\x20\x00\x04\x00\xff\xff\xff\xff",
    44);

// One entry of a tree, by device path: 'd', 'f' or 'l'.
struct MetadataEntry {
  char kind;
  std::string path;
  mode_t mode;  // twelve bits; links: unused
  uid_t uid;
  gid_t gid;
  std::string data;  // 'f': content, 'l': target
  std::vector<format::Xattr> xattrs;
  std::string sharesWith;  // 'f': the first path of its hard-link group, made before it
};

// Makes entries under root (parents first; missing folders on the way are
// made too), each with its owner, bits and attributes; a file that shares
// is a hard link to its group's first path. "" on success, else what failed.
[[nodiscard]] std::string MakeMetadataTree(const std::string& root, const std::vector<MetadataEntry>& entries);

// Lowercase hexadecimal of bytes, as tree-record setxattr takes a value.
[[nodiscard]] std::string HexBytes(const std::string& bytes);

}  // namespace norv::test
