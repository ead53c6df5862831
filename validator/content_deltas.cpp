#include "validator/content_deltas.h"

#include <utility>

#include "common/safe_path.h"
#include "format/database_schema.h"
#include "validator/file_hash.h"
#include "validator/recorded_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {

bool ContentDeltas::Load(sqlite3* db, bool ourFormat, int version) {
  lookup_.reset();
  if (!ourFormat || version < 2) {
    return true;  // another builder's table of that name is never read
  }
  bool plain = false;
  if (!IsPlainTable(db, format::kContentDeltasTable, plain)) {
    return false;
  }
  if (plain) {
    lookup_ = std::make_unique<PathLookup>(db, format::kContentDeltaOf);
  }
  return true;
}

bool ContentDeltas::Find(const std::string& path, bool& found, DeltaRecord& record) {
  found = false;
  if (!lookup_) {
    return true;
  }
  bool there = false;
  if (!lookup_->Find(path, there)) {
    return false;
  }
  if (there) {
    if (lookup_->ColumnCount() < 2) {
      return false;
    }
    record = DeltaRecord{ColumnText(lookup_->Row(), 0), ColumnText(lookup_->Row(), 1)};
    found = true;
  }
  return true;
}

// The file a delta applies to is opened without following a link and
// hashed through the descriptor it is then read from.
bool OpenDeltaBase(const std::string& path, const std::string& sha1, io::UniqueFd& fd) {
  io::UniqueFd opened;
  if (!io::OpenRegularFileNoFollow(path, opened) || !VerifyOpenFileHash(opened.Get(), path, sha1, false)) {
    return false;
  }
  fd = std::move(opened);
  return true;
}

}  // namespace norv::upgrader
