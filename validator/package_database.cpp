/*
 * Opens package databases read-only with SQLite's guards set, and checks the shape of their tables
 * before rows are read. Both ways of opening end in OpenDatabaseUri, so the same settings hold for
 * each connection. The table checks work on a connection already open and change nothing in it.
 */
#include "validator/package_database.h"

#include <utility>
#include <vector>

#include "format/database_schema.h"
#include "format/database_uri.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

// Sets a boolean connection option and checks that it took.
bool Configure(sqlite3* db, int option, int value) {
  // No option is set to -1, so a value SQLite never filled in cannot pass for a match.
  int now = -1;
  return sqlite3_db_config(db, option, value, &now) == SQLITE_OK && now == value;
}

}  // namespace

bool OpenPackageDatabase(const std::string& path, Connection& db) {
  // I3: immutable, so no journal beside the file is ever replayed.
  return OpenDatabaseUri(format::DatabaseUri(path, "immutable=1"), db);
}

bool OpenDatabaseUri(const std::string& uri, Connection& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite may hand back a handle even when opening fails, so it gets its owner before rc is
  // looked at. The caller's db is replaced only on full success.
  Connection opened(raw);
  if (rc != SQLITE_OK || !Configure(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0) ||
      !Configure(raw, SQLITE_DBCONFIG_DEFENSIVE, 1)) {
    return false;
  }
  db = std::move(opened);
  return true;
}

// Stops at the first table that does not fit and names it in why. An optional table may be absent,
// but if it exists it must be a plain table like the others.
bool RequirePlainTables(sqlite3* db, bool withRecords, std::string& why, bool withRemoved) {
  Statement statement;
  if (!PrepareStatement(db, format::kTableType, statement)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  std::vector<std::pair<const char*, bool>> tables;  // name, whether it may be absent
  for (const char* table : format::kTables) {
    tables.emplace_back(table, false);
  }
  // Tables of those names in another builder's database are never read.
  if (withRecords) {
    for (const char* table : format::kOptionalTables) {
      tables.emplace_back(table, true);
    }
  }
  if (withRemoved) {
    tables.emplace_back(format::kRemovedTable, true);
  }
  for (const auto& [table, optional] : tables) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before each new name.
    sqlite3_reset(statement.get());
    if (!BindText(statement.get(), 1, table)) {
      why = sqlite3_errmsg(db);
      return false;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      why = sqlite3_errmsg(db);
      return false;
    }
    // No row leaves type empty, which stands for an absent table below.
    const std::string type = rc == SQLITE_ROW ? ColumnText(statement.get(), 0) : std::string();
    if (type == "table" || (type.empty() && optional)) {
      continue;
    }
    if (type.empty()) {
      why = std::string("no such table: ") + table;
    } else if (type == "view") {
      why = std::string(table) + " is a view, not a table";
    } else {
      why = std::string(table) + " is a " + type + " table, not a plain table";
    }
    return false;
  }
  return true;
}

// False also when the table does not exist or the query fails: for an unknown name the inner
// SELECT gives NULL, which reads as 0. A column of its own called rowid, in whatever case, would
// hide the real one, so such a table is turned down too.
bool TableHasRowid(sqlite3* db, const char* table) {
  Statement statement;
  if (!PrepareStatement(db,
                        "SELECT (SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main') = 0 AND NOT EXISTS"
                        " (SELECT 1 FROM pragma_table_xinfo(?1) WHERE name = 'rowid' COLLATE NOCASE);",
                        statement) ||
      !BindText(statement.get(), 1, table)) {
    return false;
  }
  return sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_int(statement.get(), 0) == 1;
}

}  // namespace norv::upgrader
