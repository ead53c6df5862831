#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "format/sqlite_handles.h"

namespace norv::upgrader {

// Owner of a prepared statement; finalized on every path.
using format::Statement;

// Prepares sql on db. False when SQLite refuses it; the connection's error
// text then says why.
[[nodiscard]] inline bool PrepareStatement(sqlite3* db, const char* sql, Statement& statement) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK || raw == nullptr) {
    sqlite3_finalize(raw);
    return false;
  }
  statement.reset(raw);
  return true;
}

[[nodiscard]] inline bool BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// A text column as a string; NULL reads as empty text. Embedded NUL bytes
// are kept.
[[nodiscard]] inline std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) {
    return std::string();
  }
  int length = sqlite3_column_bytes(statement, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// perm is a 32-bit value; SQLite's own conversion applies to non-integer
// storage (text "755" reads as 755).
[[nodiscard]] inline uint32_t ColumnUint32(sqlite3_stmt* statement, int column) {
  return static_cast<uint32_t>(sqlite3_column_int64(statement, column));
}

// A file's size, converted as perm is; beyond 32 bits, or negative, it reads
// as 4294967295, so that the space estimate never comes out lower than the
// row claims.
[[nodiscard]] inline uint32_t ColumnSize(sqlite3_stmt* statement, int column) {
  const sqlite3_int64 size = sqlite3_column_int64(statement, column);
  return size < 0 || size > sqlite3_int64{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(size);
}

}  // namespace norv::upgrader
