#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/carried_metadata.h"
#include "validator/path_lookup.h"

namespace norv::upgrader {

// What one row records beyond the first shape's columns. Whatever is absent
// is not recorded, and nothing is checked or changed for it.
struct RecordedMetadata {
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
  std::optional<int64_t> mode;  // the twelve bits
  bool xattrsListed = false;    // xattrs is every attribute the entry must have
  std::vector<format::Xattr> xattrs;

  [[nodiscard]] bool Any() const { return uid || gid || mode || xattrsListed; }
};

// The bits a dirs or files row asks for, and which of them count: the twelve
// of mode when it is recorded, else perm's nine.
struct WantedBits {
  uint32_t bits;
  uint32_t mask;
};
[[nodiscard]] WantedBits BitsOf(uint32_t perm, const RecordedMetadata& metadata);

// uid, gid and (withMode) mode from the row's columns starting at first;
// NULL is not recorded.
[[nodiscard]] RecordedMetadata ReadRecorded(sqlite3_stmt* row, int first, bool withMode);

// Reads the attributes listed for path into metadata (lookup runs
// kEntryXattrs). False when the database fails.
[[nodiscard]] bool LoadXattrs(PathLookup& lookup, const std::string& path, RecordedMetadata& metadata);

// The recorded owner and group as ids to set (-1 where not recorded). False
// when a recorded value is no valid id: such an entry never verifies.
[[nodiscard]] bool OwnerIds(const RecordedMetadata& metadata, uid_t& owner, gid_t& group);

// Whether status shows the recorded owner and group.
[[nodiscard]] bool OwnerMatches(const struct stat& status, const RecordedMetadata& metadata);

// Whether the attributes are as listed: each listed one present with exactly
// its value, and no security.capability unless listed (other unlisted ones
// are not looked at). The path form follows links, as the type checks of
// the validation do.
[[nodiscard]] bool XattrsMatch(const std::string& path, const RecordedMetadata& metadata);
[[nodiscard]] bool XattrsMatch(int fd, const RecordedMetadata& metadata);

// Through fd, in this order: owner and group, then the bits (a chown clears
// set-id bits), then the listed attributes, dropping an unlisted
// security.capability. True when everything reads back as recorded.
[[nodiscard]] bool ApplyRecorded(int fd, const RecordedMetadata& metadata, WantedBits wanted);

// Gives the symbolic link leaf in the open directory parent the recorded
// owner and group, never following it. True when it reads back so.
[[nodiscard]] bool ApplyLinkOwner(int parent, const std::string& leaf, const RecordedMetadata& metadata);

}  // namespace norv::upgrader
