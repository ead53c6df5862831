/*
 * Builds a tree in list order and stops at the first failure, leaving what was already made. A new
 * node gets its owner, then its mode, then its extended attributes; a hard link skips these steps.
 */
#include "tests/support/metadata_tree.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/hex_text.h"
#include "tests/support/test_files.h"

namespace norv::test {

std::string MakeMetadataTree(const std::string& root, const std::vector<MetadataEntry>& entries) {
  for (const MetadataEntry& e : entries) {
    const std::string path = root + e.path;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    bool made = false;
    if (e.kind == 'd') {
      // Fails if the folder exists, so its entry must come before those beneath it, whose missing
      // parents are made above.
      made = ::mkdir(path.c_str(), 0700) == 0;
    } else if (e.kind == 'f' && !e.sharesWith.empty()) {
      made = ::link((root + e.sharesWith).c_str(), path.c_str()) == 0;
      if (made) {
        continue;  // the group's first entry gave it everything
      }
    } else if (e.kind == 'f') {
      made = WriteWholeFile(path, e.data, 0600);
    } else {
      made = ::symlink(e.data.c_str(), path.c_str()) == 0;
    }
    // Owner before bits: a chown clears the set-id bits.
    made = made && ::lchown(path.c_str(), e.uid, e.gid) == 0 && (e.kind == 'l' || ::chmod(path.c_str(), e.mode) == 0);
    // Attributes come last because a chown drops file capabilities and a chmod rewrites an ACL's
    // mask.
    for (const format::Xattr& x : e.xattrs) {
      made = made && ::setxattr(path.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0) == 0;
    }
    // No step runs after a failed one, so errno is not overwritten by later steps.
    if (!made) {
      return "cannot make " + path + ": " + std::strerror(errno);
    }
  }
  return "";
}

std::string HexBytes(const std::string& bytes) {
  return io::LowercaseHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace norv::test
