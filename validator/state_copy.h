#pragma once

#include <sqlite3.h>

#include <string>

#include "validator/package_database.h"
#include "validator/recorded_schema.h"

namespace norv::upgrader {

// Copying rows between package databases on the device, each attached to
// one connection by name. Both the installed state and the merge of a thin
// delta are made this way.

// Executes sql on db; false with why set to SQLite's text.
[[nodiscard]] bool ExecSql(sqlite3* db, const std::string& sql, std::string& why);

// Attaches the database SQLite's uri names as name.
[[nodiscard]] bool AttachUri(sqlite3* db, const std::string& uri, const char* name, std::string& why);

// Attaches the database file at path, read-only and immutable (no journal
// beside it is read), as name.
[[nodiscard]] bool AttachImmutable(sqlite3* db, const std::string& path, const char* name, std::string& why);

// Opens (creating) a private database at path to be written: no journal,
// no syncs (the caller syncs what must last), untrusted schema, defensive.
[[nodiscard]] bool OpenScratchDatabase(const std::string& path, Connection& db, std::string& why);

// Writes into main's tables the rows of schema "from" whose columns
// schema tells, with every content empty; only those whose path is not in
// the temp table "skip" when skipListed. The recorded columns the source
// lacks are NULL, and its xattrs and hardlinks rows are copied when it has
// them.
[[nodiscard]] bool CopyRowsWithoutContent(sqlite3* db, const char* from, const RecordedSchema& schema, bool skipListed,
                                          std::string& why);

// The schema of a marked database of version 2 that holds every record
// (the tables and columns fwpack writes, the removed table, the facts).
[[nodiscard]] bool WriteFullSchema(sqlite3* db, std::string& why);

}  // namespace norv::upgrader
