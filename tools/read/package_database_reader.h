#pragma once

#include <sqlite3.h>

#include <string>

#include "format/sqlite_handles.h"

// Reading a finished package database on the build host (a delta's base,
// inspect, diff). Every error names the database and says it is not a
// readable package database.
namespace norv::tools {

// Opens path read-only; it must exist. False with error set otherwise.
[[nodiscard]] bool OpenReadOnlyDatabase(const std::string& path, format::Connection& db, std::string& error);

// Prepares sql; a file that is no SQLite database, or lacks a table, fails
// here.
[[nodiscard]] bool PrepareQuery(sqlite3* db, const std::string& path, const char* sql, format::Statement& statement,
                                std::string& error);

// A text column as a string; NULL reads as empty.
[[nodiscard]] std::string ColumnString(sqlite3_stmt* statement, int column);

// True when table has the column (false also when the table is absent).
[[nodiscard]] bool HasColumn(sqlite3* db, const char* table, const char* column);

// Whether the database is a delta, and then the SHA-256 of its base. False
// with error set when the base table exists but cannot be read or holds no
// row.
[[nodiscard]] bool ReadDeltaBase(sqlite3* db, const std::string& path, bool& isDelta, std::string& baseSha256,
                                 std::string& error);

// The state a database describes and the facts a marked database records
// about itself (format/database_schema.h, package_facts); a fact not
// recorded is empty.
struct DatabaseFacts {
  std::string state;          // computed: the state digest of its rows
  std::string recordedState;  // the state digest it records as produced
  std::string neededState;    // a delta's: the state of its base
  std::string compatible;     // the product it is built for
  bool thin = false;          // a thin delta: its rows are what changed since its base
  int64_t removed = 0;        // a delta's paths of its base that the new tree lacks
};

// False with error set when the state digest cannot be computed or the
// facts table cannot be read.
[[nodiscard]] bool ReadDatabaseFacts(sqlite3* db, const std::string& path, DatabaseFacts& facts, std::string& error);

}  // namespace norv::tools
