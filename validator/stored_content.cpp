/*
 * Tells where a path's content is kept: in its own row, in another row's blob or in a content
 * group. Open prepares a lookup for each known table the database has; Locate follows a shared
 * reference first, then looks for a group under the path that gave. With no lookups, the answer is
 * the path itself.
 */
#include "validator/stored_content.h"

#include "format/database_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {

bool StoredContent::Open(sqlite3* db, bool enabled, std::string& why) {
  shared_.reset();
  grouped_.reset();
  if (!enabled) {
    return true;
  }
  Statement statement;
  if (!PrepareStatement(db, format::kTableType, statement)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  for (const char* table : format::kStoredContentTables) {
    // One statement serves every table name, and SQLite refuses to bind a statement that is still
    // in mid-step.
    sqlite3_reset(statement.get());
    if (!BindText(statement.get(), 1, table)) {
      why = sqlite3_errmsg(db);
      return false;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) {
      continue;
    }
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
      return false;
    }
    // A view or virtual table could yield rows without end or run code of
    // its own.
    if (ColumnText(statement.get(), 0) != "table") {
      why = std::string(table) + " is not a plain table";
      return false;
    }
    if (table == format::kSharedContentTable) {
      shared_ = std::make_unique<PathLookup>(db, format::kSharedContentOf);
    } else if (table == format::kGroupedFilesTable) {
      grouped_ = std::make_unique<PathLookup>(db, format::kGroupedContentOf);
    }
  }
  return true;
}

bool StoredContent::Locate(const std::string& path, ContentPlace& place) {
  ContentPlace found;
  found.source = path;
  bool listed = false;
  if (shared_) {
    if (!shared_->Find(path, listed)) {
      return false;
    }
    if (listed) {
      // If a refers to b and b has no reference, the source is b. If b refers to c, or a to
      // itself, the second Find sets unavailable and the group lookup is skipped.
      found.source = ColumnText(shared_->Row(), 0);
      // One step only: the row referred to must hold content of its own.
      if (!shared_->Find(found.source, found.unavailable)) {
        return false;
      }
    }
  }
  if (grouped_ && !found.unavailable) {
    if (!grouped_->Find(found.source, listed)) {
      return false;
    }
    if (listed) {
      found.grouped = true;
      found.group = sqlite3_column_int64(grouped_->Row(), 0);
      const sqlite3_int64 offset = sqlite3_column_int64(grouped_->Row(), 1);
      // A negative offset becomes the largest value, beyond what a blob can hold, so it cannot
      // pass for a real position.
      found.offset = offset < 0 ? UINT64_MAX : static_cast<uint64_t>(offset);
    }
  }
  place = std::move(found);
  return true;
}

}  // namespace norv::upgrader
