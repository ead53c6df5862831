#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/sqlite_handles.h"

#include "tools/build/content_encoder.h"

namespace norv::tools {

// The files of the package database a delta is built against: what the
// devices that take the delta already hold. A file of the new tree whose
// path, size and SHA-1 are the same here is stored with an empty content.
class DeltaBase {
 public:
  struct File {
    std::string sha1;
    uint64_t size = 0;
  };

  // Reads path, sha1sum and size of every files row of the database at path
  // (opened read-only) and the SHA-256 of the file's bytes. False with error
  // set when it is no readable package database; the object is then
  // unchanged.
  [[nodiscard]] bool Load(const std::string& databasePath, std::string& error);

  // The base's file at devicePath, or nullptr when it lists none.
  [[nodiscard]] const File* Find(const std::string& devicePath) const;

  // The content of the base's file at devicePath, decoded from its blob (or
  // from the row it shares its content with, or its slice of a group), for
  // a binary delta against it: found is false when the base holds no
  // whole content for it (no row, an empty blob, a delta of its own), when
  // it is larger than limit, or when it does not decode to the row's size
  // and SHA-1. Safe on several threads at once (the reads of the database
  // take turns). False with error set only when the database fails.
  [[nodiscard]] bool OldContent(const std::string& devicePath, uint64_t limit, std::vector<uint8_t>& content,
                                bool& found, std::string& error) const;

  // 64 lowercase hexadecimal digits.
  [[nodiscard]] const std::string& Sha256() const { return sha256_; }
  // The state digest of the base: what a device must hold to take the delta.
  [[nodiscard]] const std::string& State() const { return state_; }
  [[nodiscard]] size_t FileCount() const { return files_.size(); }
  // The database file, read again at the end of the build (its removed
  // paths, a thin delta's unchanged rows).
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::unordered_map<std::string, File> files_;
  // Kept open for OldContent: a base taken from a package is a temporary
  // file that is gone once Load returns.
  format::Connection db_;
  mutable std::mutex dbMutex_;
  bool hasDeltas_ = false;      // the base stores some files as deltas itself
  bool hasStoredOnce_ = false;  // the base keeps some content once for many rows, or in groups
  std::string sha256_;
  std::string state_;
  std::string path_;
};

// When base lists devicePath with size statSize, reads fd to its end for its
// SHA-1: unchanged becomes true, with the digest and size in encoded, when
// they match; otherwise fd is back at its start for the encoder. With no such
// entry nothing is read. False with error set (naming hostPath) when reading
// fails.
[[nodiscard]] bool MatchBaseFile(const DeltaBase& base, int fd, const std::string& devicePath,
                                 const std::string& hostPath, uint64_t statSize, EncodedFile& encoded, bool& unchanged,
                                 std::string& error);

}  // namespace norv::tools
