#pragma once

#include <sqlite3.h>

#include <string>

#include "validator/sqlite_statement.h"

namespace norv::upgrader {

// One row looked up by its path through a bound parameter (an index search
// on the UNIQUE path column). The statement is prepared at the first lookup
// and reused for the next ones.
class PathLookup {
 public:
  PathLookup(sqlite3* db, const char* sql) : db_(db), sql_(sql) {}

  // False when the statement cannot be prepared or bound. Otherwise true,
  // with found telling whether a row came back; its columns are then
  // readable through Row() until the next Find.
  [[nodiscard]] bool Find(const std::string& path, bool& found) {
    if (!statement_ && !PrepareStatement(db_, sql_, statement_)) {
      return false;
    }
    sqlite3_reset(statement_.get());
    if (!BindText(statement_.get(), 1, path)) {
      return false;
    }
    found = sqlite3_step(statement_.get()) == SQLITE_ROW;
    return true;
  }

  [[nodiscard]] sqlite3_stmt* Row() const { return statement_.get(); }
  [[nodiscard]] int ColumnCount() const { return sqlite3_column_count(statement_.get()); }

 private:
  sqlite3* db_;
  const char* sql_;
  Statement statement_;
};

}  // namespace norv::upgrader
