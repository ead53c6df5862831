#pragma once

#include <sqlite3.h>

#include <string>

namespace norv::upgrader {

// Which of the optional owner, mode, attribute and hard-link records
// (format/database_schema.h) a package database holds. A database with none
// of them is read with exactly the statements of a database of the first
// shape, so it behaves as it always did.
struct RecordedSchema {
  bool dirUid = false;
  bool dirGid = false;
  bool dirMode = false;
  bool fileUid = false;
  bool fileGid = false;
  bool fileMode = false;
  bool linkUid = false;
  bool linkGid = false;
  bool xattrs = false;     // a plain xattrs table
  bool hardlinks = false;  // a plain hardlinks table

  [[nodiscard]] bool Any() const;

  // The statements to read the rows with; without any record, the plain
  // ones. Scans with underPrefix take the LIKE pattern as ?1, lookups the
  // path as ?1.
  [[nodiscard]] std::string DirectoryScan() const;             // path, perm, uid, gid, mode
  [[nodiscard]] std::string FileScan(bool underPrefix) const;  // path, perm, sha1sum, size, uid, gid, mode, link file
  [[nodiscard]] std::string LinkScan(bool underPrefix) const;  // path, target, uid, gid
  [[nodiscard]] std::string DirectoryLookup() const;           // perm, uid, gid, mode
  // perm, sha1sum, the content's key (rowid, or with byRowid false the
  // content itself), size, uid, gid, mode.
  [[nodiscard]] std::string FileWriteLookup(bool byRowid) const;
  [[nodiscard]] std::string FileLookup() const;  // perm, uid, gid, mode
  [[nodiscard]] std::string LinkLookup() const;  // target, uid, gid

  // ", dirs.uid, dirs.gid, dirs.mode" and so on, NULL for a column the
  // database lacks: the optional columns of each table, in that order.
  [[nodiscard]] std::string DirColumns() const;
  [[nodiscard]] std::string FileColumns() const;
  [[nodiscard]] std::string LinkColumns() const;
};

// Whether table exists as a plain table (not a view, a virtual or a shadow
// table). False when that cannot be read.
[[nodiscard]] bool IsPlainTable(sqlite3* db, const char* table, bool& plain);

// Reads which records the schema has: the optional columns of dirs, files
// and links, and whether xattrs and hardlinks exist as plain tables (a view
// or virtual table of those names is not read; RequirePlainTables refuses
// it). False when the schema cannot be read; schema is then untouched.
[[nodiscard]] bool ReadRecordedSchema(sqlite3* db, RecordedSchema& schema);

}  // namespace norv::upgrader
