#pragma once

#include <sqlite3.h>

#include <string>

#include "format/sqlite_handles.h"

namespace norv::upgrader {

// Owner of a database connection; closed on every path.
using format::Connection;

// Opens the package database at path read-only and immutable: SQLite never
// writes it, takes no lock on it and never reads or replays a journal or WAL
// file beside it, so what is read is exactly the file that was verified.
// Schema-defined functions and virtual tables are not trusted, and the
// connection is defensive. False when the file cannot be opened so; db is
// then untouched.
[[nodiscard]] bool OpenPackageDatabase(const std::string& path, Connection& db);

// Opens the database SQLite's uri names read-only, with the same trust
// settings. False when it cannot be opened so; db is then untouched.
[[nodiscard]] bool OpenDatabaseUri(const std::string& uri, Connection& db);

// True when dirs, files and links are each a plain table of the database,
// and (withRecords: a database of ours, whose records are read) xattrs and
// hardlinks are either absent or plain tables.
// Otherwise false, with why naming the first that is not (missing, a view,
// a virtual or shadow table) or holding SQLite's error text when the schema
// cannot be read. A view or virtual table could yield rows without end or
// run code of its own; a table's rows end with the file.
// withRemoved (format version 2) adds the removed table, which may be absent.
[[nodiscard]] bool RequirePlainTables(sqlite3* db, bool withRecords, std::string& why, bool withRemoved = false);

// True when table has rowids that a query can name as "rowid" (no column of
// its own is called so), so that its values can be opened as blob handles.
// False for a WITHOUT ROWID table, and when the schema cannot be read.
[[nodiscard]] bool TableHasRowid(sqlite3* db, const char* table);

}  // namespace norv::upgrader
