#include "validator/package_database.h"

#include <utility>
#include <vector>

#include "format/database_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A "file:" URI for path with immutable=1. Every byte but the unreserved
// characters and "/" is percent-encoded, so that no "?", "#" or "%" in the
// path is read as part of the URI. An absolute path gets an empty authority
// ("file:///..."), so that a path starting "//" is not taken for one.
std::string ImmutableUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (const char byte : path) {
    const auto c = static_cast<unsigned char>(byte);
    if (Unreserved(c) || c == '/') {
      uri += byte;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?immutable=1";
}

// Sets a boolean connection option and checks that it took.
bool Configure(sqlite3* db, int option, int value) {
  int now = -1;
  return sqlite3_db_config(db, option, value, &now) == SQLITE_OK && now == value;
}

}  // namespace

bool OpenPackageDatabase(const std::string& path, Connection& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(ImmutableUri(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Connection opened(raw);
  if (rc != SQLITE_OK || !Configure(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0) ||
      !Configure(raw, SQLITE_DBCONFIG_DEFENSIVE, 1)) {
    return false;
  }
  db = std::move(opened);
  return true;
}

bool RequirePlainTables(sqlite3* db, bool withRecords, std::string& why) {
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
  for (const auto& [table, optional] : tables) {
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
