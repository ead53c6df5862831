/*
 * Reads the owner, mode and extended attributes a database row records, compares them with an
 * entry on disk and sets them. ReadRecorded and LoadXattrs fill a RecordedMetadata, BitsOf turns
 * its mode or the plain perm into bits and a mask, and ApplyRecorded and ApplyLinkOwner write the
 * values and then judge by reading the entry back. The XattrsMatch overloads share one template,
 * so a path and a descriptor are compared by the same rules.
 */
#include "validator/recorded_metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>

#include "common/fdio.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

constexpr char kCapability[] = "security.capability";

// Keeps NULL apart from 0: sqlite3_column_int64 returns 0 for both, and an id of 0 is root, which
// must be checked.
std::optional<int64_t> OptionalInteger(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(row, column);
}

// An id that chown can set: -1 means "keep" to it.
bool ValidId(int64_t id) { return id >= 0 && id < int64_t{UINT32_MAX}; }

// One attribute through get(name, buffer, size) (getxattr or fgetxattr):
// false with present false when it is absent, false with present true when
// it cannot be read. A file system that holds no attributes at all (such as
// /proc mounted on its folder) has none of them.
template <typename Get>
bool ReadXattr(Get get, const std::string& name, std::string& value, bool& present) {
  // The size is asked first and the value read after, so the value can grow in between. Four
  // rounds bound the retries; after them the attribute counts as present but unreadable.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(name.c_str(), nullptr, 0);
    present = size >= 0 || (errno != ENODATA && errno != ENOTSUP);
    if (size < 0) {
      return false;
    }
    std::string buffer(static_cast<size_t>(size), '\0');
    const ssize_t read = get(name.c_str(), buffer.data(), buffer.size());
    if (read >= 0) {
      buffer.resize(static_cast<size_t>(read));
      value = std::move(buffer);
      return true;
    }
    if (errno != ERANGE) {  // ERANGE: it grew in between
      return false;
    }
  }
  return false;
}

template <typename Get>
bool XattrsMatchThrough(Get get, const RecordedMetadata& metadata) {
  if (!metadata.xattrsListed) {
    return true;
  }
  bool capabilityListed = false;
  for (const format::Xattr& wanted : metadata.xattrs) {
    capabilityListed = capabilityListed || wanted.name == kCapability;
    std::string value;
    bool present = false;
    if (!ReadXattr(get, wanted.name, value, present) || value != wanted.value) {
      return false;
    }
  }
  if (capabilityListed) {
    return true;
  }
  std::string value;
  bool present = true;
  // With no capability listed, only a clear absence passes: one that exists fails, and so does one
  // that cannot be read, since present is then true.
  return !ReadXattr(get, kCapability, value, present) && !present;
}

}  // namespace

WantedBits BitsOf(uint32_t perm, const RecordedMetadata& metadata) {
  if (metadata.mode) {
    // A value beyond the twelve bits keeps them, so it never verifies.
    const int64_t mode = *metadata.mode;
    return {mode < 0 || mode > 07777 ? UINT32_MAX : static_cast<uint32_t>(mode), 07777};
  }
  // Without a recorded mode the set-id and sticky bits do not count: perm 0755 matches an entry of
  // mode 02755, since 02755 & 0777 is 0755.
  return {perm, 0777};
}

RecordedMetadata ReadRecorded(sqlite3_stmt* row, int first, bool withMode) {
  RecordedMetadata metadata;
  metadata.uid = OptionalInteger(row, first);
  metadata.gid = OptionalInteger(row, first + 1);
  if (withMode) {
    metadata.mode = OptionalInteger(row, first + 2);
  }
  return metadata;
}

// metadata changes only after the last row is read, so a failure halfway leaves it as it was. A
// path without rows still sets xattrsListed, with an empty list, and the match then insists that
// security.capability is absent.
bool LoadXattrs(PathLookup& lookup, const std::string& path, RecordedMetadata& metadata) {
  bool found = false;
  if (!lookup.Find(path, found)) {
    return false;
  }
  std::vector<format::Xattr> listed;
  sqlite3_stmt* row = lookup.Row();
  // Find has already stepped to the first row, so the loop starts from that result and steps only
  // afterwards; stepping first would lose a row.
  for (int rc = found ? SQLITE_ROW : SQLITE_DONE; rc != SQLITE_DONE; rc = sqlite3_step(row)) {
    if (rc != SQLITE_ROW || sqlite3_column_count(row) < 2) {
      return false;
    }
    const void* value = sqlite3_column_blob(row, 1);
    const int length = sqlite3_column_bytes(row, 1);
    listed.push_back(
        {ColumnText(row, 0), value != nullptr ? std::string(static_cast<const char*>(value), length) : std::string()});
  }
  metadata.xattrsListed = true;
  metadata.xattrs = std::move(listed);
  return true;
}

bool OwnerIds(const RecordedMetadata& metadata, uid_t& owner, gid_t& group) {
  if ((metadata.uid && !ValidId(*metadata.uid)) || (metadata.gid && !ValidId(*metadata.gid))) {
    return false;
  }
  owner = metadata.uid ? static_cast<uid_t>(*metadata.uid) : static_cast<uid_t>(-1);
  group = metadata.gid ? static_cast<gid_t>(*metadata.gid) : static_cast<gid_t>(-1);
  return true;
}

bool OwnerMatches(const struct stat& status, const RecordedMetadata& metadata) {
  return (!metadata.uid || int64_t{status.st_uid} == *metadata.uid) &&
         (!metadata.gid || int64_t{status.st_gid} == *metadata.gid);
}

bool XattrsMatch(const std::string& path, const RecordedMetadata& metadata) {
  return XattrsMatchThrough(
      [&](const char* name, void* buffer, size_t size) { return ::getxattr(path.c_str(), name, buffer, size); },
      metadata);
}

bool XattrsMatch(int fd, const RecordedMetadata& metadata) {
  return XattrsMatchThrough(
      [fd](const char* name, void* buffer, size_t size) { return ::fgetxattr(fd, name, buffer, size); }, metadata);
}

bool ApplyRecorded(int fd, const RecordedMetadata& metadata, WantedBits wanted) {
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  // Each step is tried even when one before failed, so that as much as can
  // be put right is; the read-back decides.
  if (OwnerIds(metadata, owner, group)) {
    (void)io::SetOwnerAndMode(fd, owner, group, static_cast<mode_t>(wanted.bits & 07777));
  }
  // The attributes come after the ownership change because Linux drops security.capability when a
  // file is chowned; set earlier, it would be lost.
  if (metadata.xattrsListed) {
    bool capabilityListed = false;
    for (const format::Xattr& xattr : metadata.xattrs) {
      capabilityListed = capabilityListed || xattr.name == kCapability;
      (void)::fsetxattr(fd, xattr.name.c_str(), xattr.value.data(), xattr.value.size(), 0);
    }
    if (!capabilityListed) {
      (void)::fremovexattr(fd, kCapability);
    }
  }
  struct stat now {};
  return ::fstat(fd, &now) == 0 && OwnerMatches(now, metadata) && (now.st_mode & wanted.mask) == wanted.bits &&
         XattrsMatch(fd, metadata);
}

// Each call looks the name up anew, so the entry could change in between; the last fstatat must
// still find a link, with the recorded ids.
bool ApplyLinkOwner(int parent, const std::string& leaf, const RecordedMetadata& metadata) {
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  struct stat status {};
  if (!OwnerIds(metadata, owner, group) || ::fstatat(parent, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(status.st_mode) || ::fchownat(parent, leaf.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(parent, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return S_ISLNK(status.st_mode) && OwnerMatches(status, metadata);
}

}  // namespace norv::upgrader
