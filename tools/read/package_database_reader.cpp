#include "tools/read/package_database_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "format/database_schema.h"
#include "format/package_facts.h"
#include "format/state_digest.h"

namespace norv::tools {
namespace {

std::string NotReadable(const std::string& path, const std::string& why) {
  return path + ": not a readable package database: " + why;
}

}  // namespace

bool OpenReadOnlyDatabase(const std::string& path, format::Connection& db, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  format::Connection opened(raw);
  if (rc != SQLITE_OK) {
    error = NotReadable(path, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return false;
  }
  db = std::move(opened);
  return true;
}

bool PrepareQuery(sqlite3* db, const std::string& path, const char* sql, format::Statement& statement,
                  std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK || raw == nullptr) {
    sqlite3_finalize(raw);
    error = NotReadable(path, sqlite3_errmsg(db));
    return false;
  }
  statement.reset(raw);
  return true;
}

std::string ColumnString(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2;", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  format::Statement statement(raw);
  return sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(raw, 2, column, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(raw) == SQLITE_ROW;
}

bool ReadDatabaseFacts(sqlite3* db, const std::string& path, DatabaseFacts& facts, std::string& error) {
  DatabaseFacts read;
  std::string why;
  if (!format::ComputeStateDigest(db, read.state, why)) {
    error = NotReadable(path, why);
    return false;
  }
  format::Statement mark;
  if (!PrepareQuery(db, path, format::kReadApplicationId, mark, error)) {
    return false;
  }
  const bool marked =
      sqlite3_step(mark.get()) == SQLITE_ROW && sqlite3_column_int64(mark.get(), 0) == format::kApplicationId;
  if (marked) {
    format::PackageFacts recorded;
    if (!format::ReadPackageFacts(db, recorded, why)) {
      error = NotReadable(path, why);
      return false;
    }
    read.recordedState = std::move(recorded.producedState);
    read.neededState = std::move(recorded.neededState);
    read.compatible = std::move(recorded.compatible);
    read.thin = recorded.Thin();
    format::Statement removed;
    if (HasColumn(db, format::kRemovedTable, format::kPathColumn) &&
        PrepareQuery(db, path, "SELECT count(*) FROM removed;", removed, error) &&
        sqlite3_step(removed.get()) == SQLITE_ROW) {
      read.removed = sqlite3_column_int64(removed.get(), 0);
    }
  }
  facts = std::move(read);
  return true;
}

bool ReadDeltaBase(sqlite3* db, const std::string& path, bool& isDelta, std::string& baseSha256, std::string& error) {
  if (!HasColumn(db, format::kDeltaBaseTable, format::kDeltaBaseSha256Column)) {
    // Tell a file that is no database from a full package's database.
    format::Statement probe;
    if (!PrepareQuery(db, path, "SELECT count(*) FROM files;", probe, error)) {
      return false;
    }
    isDelta = false;
    baseSha256.clear();
    return true;
  }
  format::Statement statement;
  if (!PrepareQuery(db, path, "SELECT sha256 FROM delta_base LIMIT 1;", statement, error)) {
    return false;
  }
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    error = NotReadable(path, "its delta_base table names no base");
    return false;
  }
  isDelta = true;
  baseSha256 = ColumnString(statement.get(), 0);
  return true;
}

}  // namespace norv::tools
