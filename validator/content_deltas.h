#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "validator/path_lookup.h"

namespace norv::upgrader {

// The record of a files row whose blob is a binary delta against the file
// the device holds at the same path.
struct DeltaRecord {
  std::string baseSha1;  // what that file must hold
  std::string method;
};

// The content_deltas records of a package database: read only in a
// database of our format, version 2 or later, where the table is a plain
// one; in any other database no row is a delta.
class ContentDeltas {
 public:
  // False when the schema cannot be read.
  [[nodiscard]] bool Load(sqlite3* db, bool ourFormat, int version);

  // Sets found, and record when found. False when the lookup fails.
  [[nodiscard]] bool Find(const std::string& path, bool& found, DeltaRecord& record);

 private:
  std::unique_ptr<PathLookup> lookup_;  // none: no record at all
};

// Opens the regular file at path itself, never through a link, and checks
// that it holds sha1: the file a delta applies to. fd is set only when it
// does; it is then at the end of the file (read it with pread).
[[nodiscard]] bool OpenDeltaBase(const std::string& path, const std::string& sha1, io::UniqueFd& fd);

}  // namespace norv::upgrader
