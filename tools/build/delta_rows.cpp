#include "tools/build/delta_rows.h"

#include <string>

#include "format/database_schema.h"
#include "format/sqlite_handles.h"

namespace norv::tools {
namespace {

bool Exec(sqlite3* db, const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = std::string("database error: ") + (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Count(sqlite3* db, const std::string& sql, uint64_t& count, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    error = std::string("database error: ") + sqlite3_errmsg(db);
    return false;
  }
  format::Statement statement(raw);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    error = std::string("database error: ") + sqlite3_errmsg(db);
    return false;
  }
  count = static_cast<uint64_t>(sqlite3_column_int64(statement.get(), 0));
  return true;
}

// The base's paths that the new rows lack, in path order, leaving out
// anything in the device's own records (no database may name them).
std::string RemovedPaths() {
  const std::string records = format::kDeviceRecordsFolder;
  return " SELECT path FROM (SELECT path FROM base.dirs UNION SELECT path FROM base.files UNION SELECT path FROM"
         " base.links) WHERE typeof(path) = 'text' AND path NOT IN (SELECT path FROM main.dirs UNION ALL SELECT path"
         " FROM main.files UNION ALL SELECT path FROM main.links) AND path <> '" +
         records + "' AND substr(path, 1, " + std::to_string(records.size() + 1) + ") <> '" + records + "/'";
}

// Entries whose rows differ from the base's in any table, in both
// directions for the tables of several rows per entry.
const char kChangedEntries[] =
    "CREATE TEMP TABLE changed_entries AS"
    " SELECT path FROM (SELECT path, perm, uid, gid, mode FROM main.dirs"
    "   EXCEPT SELECT path, perm, uid, gid, mode FROM base.dirs)"
    " UNION SELECT path FROM (SELECT path, perm, sha1sum, size, uid, gid, mode FROM main.files"
    "   EXCEPT SELECT path, perm, sha1sum, size, uid, gid, mode FROM base.files)"
    " UNION SELECT path FROM (SELECT path, target, uid, gid FROM main.links"
    "   EXCEPT SELECT path, target, uid, gid FROM base.links)"
    " UNION SELECT path FROM (SELECT path, name, value FROM main.xattrs"
    "   EXCEPT SELECT path, name, value FROM base.xattrs)"
    " UNION SELECT path FROM (SELECT path, name, value FROM base.xattrs"
    "   EXCEPT SELECT path, name, value FROM main.xattrs)"
    " UNION SELECT path FROM (SELECT path, file FROM main.hardlinks EXCEPT SELECT path, file FROM base.hardlinks)"
    " UNION SELECT path FROM (SELECT path, file FROM base.hardlinks EXCEPT SELECT path, file FROM main.hardlinks);"
    "CREATE UNIQUE INDEX temp.changed_paths ON changed_entries (path);";

}  // namespace

bool AddRemovedRows(sqlite3* db, uint64_t& count, std::string& error) {
  uint64_t found = 0;
  if (!Count(db, "SELECT count(*) FROM (" + RemovedPaths() + ");", found, error)) {
    return false;
  }
  if (found != 0 && (!Exec(db, format::kRemovedSchema, error) ||
                     !Exec(db, "INSERT INTO main.removed (path)" + RemovedPaths() + " ORDER BY path;", error))) {
    return false;
  }
  count = found;
  return true;
}

bool KeepChangedRows(sqlite3* db, uint64_t& entries, std::string& error) {
  if (!Exec(db, kChangedEntries, error)) {
    error = "the base lacks what a thin delta compares (a package database fwpack built): " + error;
    return false;
  }
  for (const char* table :
       {format::kDirsTable, format::kFilesTable, format::kLinksTable, format::kXattrsTable, format::kHardLinksTable}) {
    if (!Exec(db,
              std::string("DELETE FROM main.\"") + table +
                  "\" WHERE path NOT IN (SELECT path FROM temp.changed_entries);",
              error)) {
      return false;
    }
  }
  return Exec(db, "DROP TABLE temp.changed_entries;", error) &&
         Count(db,
               "SELECT (SELECT count(*) FROM main.dirs) + (SELECT count(*) FROM main.files) +"
               " (SELECT count(*) FROM main.links);",
               entries, error);
}

}  // namespace norv::tools
