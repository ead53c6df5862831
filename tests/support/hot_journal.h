#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

// A rollback journal such as a writer leaves behind when it dies in the middle
// of a transaction, built so that replaying it turns any database into a copy
// of another one.
namespace norv::test {

namespace hot_journal_detail {

inline bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

inline int64_t Integer(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

// Every table of db, as one DELETE statement each.
inline std::string DeleteEveryTable(sqlite3* db) {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%';", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      sql += "DELETE FROM \"" + std::string(name != nullptr ? name : "") + "\";";
    }
  }
  sqlite3_finalize(statement);
  return sql;
}

}  // namespace hot_journal_detail

// Makes source + "-journal" hold every page of the database at source, as a
// hot rollback journal: a connection that finds it beside any database (one
// that does not open it immutable) replays it, and that database then reads
// exactly as source did. source itself is left in an undefined state. A child
// process opens a transaction with synchronous=OFF (so the journal is valid
// without a sync) and secure_delete on, empties every table and touches
// every schema row (which rewrites every page, the first through
// user_version), and ends without commit or
// rollback. False, with why set, on failure.
[[nodiscard]] inline bool MakeHotJournal(const std::string& source, std::string& journal, std::string& why) {
  namespace detail = hot_journal_detail;
  sqlite3* db = nullptr;
  int64_t pages = -1;
  int64_t pageSize = -1;
  // No free pages: every page belongs to a table, an index or the header.
  bool ok = sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            detail::Exec(db, "PRAGMA journal_mode = DELETE; VACUUM;");
  if (ok) {
    pages = detail::Integer(db, "PRAGMA page_count;");
    pageSize = detail::Integer(db, "PRAGMA page_size;");
  }
  sqlite3_close(db);
  if (!ok || pages <= 0 || pageSize <= 0) {
    why = "cannot prepare " + source;
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    why = "fork failed";
    return false;
  }
  if (child == 0) {
    sqlite3* writer = nullptr;
    bool done =
        sqlite3_open_v2(source.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        detail::Exec(writer, "PRAGMA synchronous = OFF; PRAGMA secure_delete = ON; PRAGMA cache_size = -65536;");
    const std::string deletes = done ? detail::DeleteEveryTable(writer) : std::string();
    // The schema can span more pages than the first (small pages): each of
    // its rows is changed too, so that those pages are journaled as well.
    done = done && detail::Exec(writer,
                                "BEGIN; PRAGMA user_version = 4242; PRAGMA writable_schema = ON; "
                                "UPDATE sqlite_schema SET sql = sql || ' ' WHERE sql IS NOT NULL; " +
                                    deletes);
    ::_exit(done ? 0 : 1);  // no commit, no rollback, no close: the journal stays hot
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      why = "lost the writer process";
      return false;
    }
  }
  journal = source + "-journal";
  struct stat st {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(journal.c_str(), &st) != 0) {
    why = "no journal was left beside " + source;
    return false;
  }
  // Each page is stored with its number and a checksum.
  if (st.st_size < pages * (pageSize + 8)) {
    why = "the journal holds fewer than the " + std::to_string(pages) + " pages of " + source;
    return false;
  }
  return true;
}

}  // namespace norv::test
