#include "tools/read/package_database_summary.h"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/fdio.h"
#include "format/database_schema.h"
#include "format/sqlite_handles.h"

namespace norv::tools {
namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The one integer a query gives; false when it fails.
bool QueryNumber(sqlite3* db, const std::string& sql, uint64_t& value) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    return false;
  }
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
  if (sqlite3_step(prepared) != SQLITE_ROW) {
    return false;
  }
  value = static_cast<uint64_t>(sqlite3_column_int64(prepared, 0));
  return true;
}

}  // namespace

bool OpenDatabaseInMemory(int fd, uint64_t offset, uint64_t size, format::Connection& db, std::string& error) {
  // A file that does not start as a database would be refused by SQLite at
  // the first query; reading all of it first would only cost time and memory
  // (an empty file is a database, with no tables).
  static const char kMagic[] = "SQLite format 3";  // with its NUL, the 16 bytes every database starts with
  if (size != 0) {
    char start[sizeof kMagic] = {};
    const ssize_t got = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0
                            ? -1
                            : io::ReadFull(fd, start, static_cast<size_t>(std::min<uint64_t>(size, sizeof start)));
    if (got < 0) {
      error = std::string("cannot read the database: ") + std::strerror(errno);
      return false;
    }
    if (static_cast<size_t>(got) != sizeof start || std::memcmp(start, kMagic, sizeof start) != 0) {
      error = "not an SQLite database";
      return false;
    }
  }
  // sqlite3_deserialize takes memory SQLite may free and resize: its own.
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(size == 0 ? 1 : size));
  if (bytes == nullptr) {
    error = "not enough memory for the database (" + std::to_string(size) + " bytes)";
    return false;
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ||
      io::ReadFull(fd, bytes, size) != static_cast<ssize_t>(size)) {
    sqlite3_free(bytes);
    error = std::string("cannot read the database: ") + std::strerror(errno);
    return false;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_free(bytes);
    sqlite3_close(raw);
    error = "cannot open an in-memory database";
    return false;
  }
  format::Connection opened(raw);
  if (sqlite3_deserialize(raw, "main", bytes, static_cast<sqlite3_int64>(size), static_cast<sqlite3_int64>(size),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    error = "not an SQLite database";
    return false;
  }
  // The package is anybody's: its schema runs nothing of its own.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  db = std::move(opened);
  return true;
}

bool SummarizeDatabase(int fd, uint64_t offset, uint64_t size, DatabaseSummary& summary, std::string& error) {
  format::Connection db;
  if (!OpenDatabaseInMemory(fd, offset, size, db, error)) {
    return false;
  }
  sqlite3* opened = db.get();
  DatabaseSummary counted;
  uint64_t deltaTables = 0;
  const std::string count = "SELECT count(*) FROM ";
  if (!QueryNumber(opened, count + format::kDirsTable, counted.directories) ||
      !QueryNumber(opened, count + format::kFilesTable, counted.files) ||
      !QueryNumber(opened, count + format::kLinksTable, counted.links) ||
      !QueryNumber(opened,
                   std::string("SELECT coalesce(sum(") + format::kSizeColumn + "), 0) FROM " + format::kFilesTable,
                   counted.contentBytes) ||
      !QueryNumber(opened,
                   std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") +
                       format::kDeltaBaseTable + "'",
                   deltaTables)) {
    error = std::string("not a package database: ") + sqlite3_errmsg(opened);
    return false;
  }
  counted.delta = deltaTables != 0;
  summary = counted;
  return true;
}

}  // namespace norv::tools
