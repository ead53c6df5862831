#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace norv::test {

// Hands the first row of a query on a database file, opened read-only, to
// read; false when there is none.
template <typename Read>
bool QueryFirstRow(const std::string& database, const std::string& sql, Read read) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      read(statement);
      found = true;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

// One integer from a query; -1 when there is none.
inline int64_t QueryInteger(const std::string& database, const std::string& sql) {
  int64_t value = -1;
  (void)QueryFirstRow(database, sql, [&](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
  return value;
}

// One text from a query; "" when there is none.
inline std::string QueryText(const std::string& database, const std::string& sql) {
  std::string value;
  (void)QueryFirstRow(database, sql, [&](sqlite3_stmt* row) {
    const unsigned char* text = sqlite3_column_text(row, 0);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  });
  return value;
}

}  // namespace norv::test
