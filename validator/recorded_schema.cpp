/*
 * Finds out which optional columns and tables a database holds and builds the SELECT statements
 * that fit it. ReadRecordedSchema fills the flags of a RecordedSchema; the statement builders
 * return the fixed texts when no flag is set and otherwise assemble one from the column lists. A
 * missing column is selected as NULL, so the columns of an assembled statement keep their
 * positions whatever the database lacks. Table and column names come from constants, while a path
 * or pattern is bound as ?1.
 */
#include "validator/recorded_schema.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "format/database_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

// The names of table's columns. False when they cannot be read.
bool ColumnsOf(sqlite3* db, const char* table, std::set<std::string>& columns) {
  Statement statement;
  if (!PrepareStatement(db, format::kTableColumns, statement) || !BindText(statement.get(), 1, table)) {
    return false;
  }
  std::set<std::string> names;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) {
      break;
    }
    if (rc != SQLITE_ROW) {
      return false;
    }
    std::string name = ColumnText(statement.get(), 0);
    // Column names are case-insensitive to SQLite.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(std::move(name));
  }
  columns = std::move(names);
  return true;
}

// ", uid, NULL, mode": each optional column, or NULL where it is absent.
std::string Optional(std::initializer_list<std::pair<const char*, bool>> columns, const char* table) {
  std::string list;
  for (const auto& [name, present] : columns) {
    list += ", ";
    // The table name in front keeps a column unambiguous in the file scan, where files is joined
    // with hardlinks.
    list += present ? std::string(table) + "." + name : std::string("NULL");
  }
  return list;
}

std::string Where(const char* table, bool underPrefix, const char* condition) {
  return underPrefix ? std::string(" WHERE ") + table + ".path " + condition : std::string();
}

}  // namespace

bool IsPlainTable(sqlite3* db, const char* table, bool& plain) {
  Statement statement;
  if (!PrepareStatement(db, format::kTableType, statement) || !BindText(statement.get(), 1, table)) {
    return false;
  }
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return false;
  }
  // No row means nothing of that name exists, which is a successful answer with plain false; a row
  // of any other type ends the same way.
  plain = rc == SQLITE_ROW && ColumnText(statement.get(), 0) == "table";
  return true;
}

// One flag switches every statement to the assembled form: a database whose only record is a
// hardlinks table also gets NULL for uid, gid and mode in its folder scan.
bool RecordedSchema::Any() const {
  return dirUid || dirGid || dirMode || fileUid || fileGid || fileMode || linkUid || linkGid || xattrs || hardlinks;
}

std::string RecordedSchema::DirColumns() const {
  return Optional({{format::kUidColumn, dirUid}, {format::kGidColumn, dirGid}, {format::kModeColumn, dirMode}},
                  format::kDirsTable);
}

std::string RecordedSchema::FileColumns() const {
  return Optional({{format::kUidColumn, fileUid}, {format::kGidColumn, fileGid}, {format::kModeColumn, fileMode}},
                  format::kFilesTable);
}

// Two columns, not the three of dirs and files, so these rows must be read with ReadRecorded's
// withMode false.
std::string RecordedSchema::LinkColumns() const {
  return Optional({{format::kUidColumn, linkUid}, {format::kGidColumn, linkGid}}, format::kLinksTable);
}

std::string RecordedSchema::DirectoryScan() const {
  if (!Any()) {
    return format::kScanDirectories;
  }
  return "SELECT dirs.path, dirs.perm" + DirColumns() + " FROM dirs;";
}

std::string RecordedSchema::FileScan(bool underPrefix) const {
  if (!Any()) {
    return underPrefix ? format::kScanFilesUnder : format::kScanFiles;
  }
  std::string sql = "SELECT files.path, files.perm, files.sha1sum, files.size" + FileColumns();
  // The left join keeps a file that has no hardlinks row, with NULL as its link file; without the
  // table a literal NULL holds the same place, column 7 counted from 0.
  sql += hardlinks ? ", hardlinks.file FROM files LEFT JOIN hardlinks ON hardlinks.path = files.path"
                   : ", NULL FROM files";
  return sql + Where(format::kFilesTable, underPrefix, "LIKE ?1") + ";";
}

std::string RecordedSchema::LinkScan(bool underPrefix) const {
  if (!Any()) {
    return underPrefix ? format::kScanLinksUnder : format::kScanLinks;
  }
  return "SELECT links.path, links.target" + LinkColumns() + " FROM links" +
         Where(format::kLinksTable, underPrefix, "LIKE ?1") + ";";
}

std::string RecordedSchema::DirectoryLookup() const {
  if (!Any()) {
    return format::kDirectoryPerm;
  }
  return "SELECT dirs.perm" + DirColumns() + " FROM dirs" + Where(format::kDirsTable, true, "= ?1") + ";";
}

std::string RecordedSchema::FileWriteLookup(bool byRowid) const {
  if (!Any()) {
    return byRowid ? format::kFileToWrite : format::kFileToWriteWhole;
  }
  // The third column depends on byRowid, so a caller must read it by the flag it passed here; size
  // follows at column 3 and uid at 4 either way.
  return std::string("SELECT files.perm, files.sha1sum, ") + (byRowid ? "files.rowid" : "files.file") + ", files.size" +
         FileColumns() + " FROM files" + Where(format::kFilesTable, true, "= ?1") + ";";
}

std::string RecordedSchema::FileLookup() const {
  if (!Any()) {
    return format::kFilePerm;
  }
  return "SELECT files.perm" + FileColumns() + " FROM files" + Where(format::kFilesTable, true, "= ?1") + ";";
}

std::string RecordedSchema::LinkLookup() const {
  if (!Any()) {
    return format::kLinkTarget;
  }
  return "SELECT links.target" + LinkColumns() + " FROM links" + Where(format::kLinksTable, true, "= ?1") + ";";
}

bool ReadRecordedSchema(sqlite3* db, RecordedSchema& schema) {
  std::set<std::string> dirs;
  std::set<std::string> files;
  std::set<std::string> links;
  // IsPlainTable writes its flags straight into this local copy; schema takes the whole only once
  // all the reads have succeeded.
  RecordedSchema read;
  if (!ColumnsOf(db, format::kDirsTable, dirs) || !ColumnsOf(db, format::kFilesTable, files) ||
      !ColumnsOf(db, format::kLinksTable, links) || !IsPlainTable(db, format::kXattrsTable, read.xattrs) ||
      !IsPlainTable(db, format::kHardLinksTable, read.hardlinks)) {
    return false;
  }
  // The lookup is exact and ColumnsOf has lower-cased the names, so a column declared as UID is
  // found under uid.
  read.dirUid = dirs.count(format::kUidColumn) != 0;
  read.dirGid = dirs.count(format::kGidColumn) != 0;
  read.dirMode = dirs.count(format::kModeColumn) != 0;
  read.fileUid = files.count(format::kUidColumn) != 0;
  read.fileGid = files.count(format::kGidColumn) != 0;
  read.fileMode = files.count(format::kModeColumn) != 0;
  read.linkUid = links.count(format::kUidColumn) != 0;
  read.linkGid = links.count(format::kGidColumn) != 0;
  schema = read;
  return true;
}

}  // namespace norv::upgrader
