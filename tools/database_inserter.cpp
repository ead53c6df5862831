/*
 * Writes the rows of a package database through one SQLite connection and a few prepared INSERT
 * statements. Open must come first: it applies the schema, begins the transaction and prepares the
 * statements that the Add methods reuse row after row. Finish commits and closes, so no row can
 * follow it. Content that was spilled to a temporary file takes a second pass, which fills a blob
 * the insert has reserved. A failing step leaves its text in error_ and returns false.
 */
#include "tools/database_inserter.h"

#include "format/database_schema.h"

namespace norv::tools {
namespace {

// SQLITE_STATIC makes SQLite keep the pointer instead of copying, so text must stay alive and
// unchanged until the statement is stepped and its bindings are cleared. The callers here bind and
// step within one call.
[[nodiscard]] bool BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

}  // namespace

bool DatabaseInserter::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  db_.reset(db);  // a handle comes back even when the open fails
  if (rc != SQLITE_OK) {
    error_ = "cannot open database " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return false;
  }
  // The file is a private temporary until it is renamed into place, so it
  // needs neither a rollback journal nor syncs; the rename is synced.
  return Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY;") && Exec(format::kSchema) &&
         Exec("BEGIN") && Prepare(format::kInsertDirectory, insertDirectory_) &&
         Prepare(format::kInsertFile, insertFile_) && Prepare(format::kInsertLink, insertLink_);
}

// Call it between Open and Finish: the table and its row then belong to the same transaction as
// the entries. The local statement is finalized on return, so it cannot hold up the close in
// Finish.
bool DatabaseInserter::MarkDelta(const std::string& baseSha256) {
  format::Statement insert;
  if (!Exec(format::kDeltaSchema) || !Prepare(format::kInsertDeltaBase, insert)) {
    return false;
  }
  if (!BindText(insert.get(), 1, baseSha256)) {
    return BindFailed(insert.get(), format::kDeltaBaseTable);
  }
  return StepInsert(insert.get(), format::kDeltaBaseTable);
}

bool DatabaseInserter::Finish() {
  if (!Exec("COMMIT")) {
    return false;
  }
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement exists, so these go first.
  insertDirectory_.reset();
  insertFile_.reset();
  insertLink_.reset();
  int rc = sqlite3_close(db_.get());
  // After a refused close the connection is still open, so db_ keeps owning it; ownership is given
  // up only once the close has succeeded.
  if (rc != SQLITE_OK) {
    error_ = std::string("cannot close the database: ") + sqlite3_errstr(rc);
    return false;
  }
  static_cast<void>(db_.release());  // closed above
  return true;
}

bool DatabaseInserter::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error_ = std::string("database error: ") + (message != nullptr ? message : sqlite3_errmsg(db_.get()));
    // sqlite3_exec allocates the message and leaves freeing it to the caller; freeing null does
    // nothing.
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool DatabaseInserter::Prepare(const char* sql, format::Statement& statement) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
    error_ = std::string("database error: ") + sqlite3_errmsg(db_.get());
    return false;
  }
  statement.reset(prepared);
  return true;
}

// Steps a bound INSERT once and makes it ready for the next row.
bool DatabaseInserter::StepInsert(sqlite3_stmt* statement, const std::string& devicePath) {
  // The result is saved before the reset. Clearing the bindings then drops the uncopied pointers
  // to the caller's strings, on failure as well.
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc != SQLITE_DONE) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
    return false;
  }
  return true;
}

// Reads the message before clearing whatever was already bound, and returns false so that callers
// can return its result directly.
bool DatabaseInserter::BindFailed(sqlite3_stmt* statement, const std::string& devicePath) {
  error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
  sqlite3_clear_bindings(statement);
  return false;
}

bool DatabaseInserter::AddDirectory(const std::string& devicePath, int perm) {
  sqlite3_stmt* statement = insertDirectory_.get();
  if (!BindText(statement, 1, devicePath) || sqlite3_bind_int(statement, 2, perm) != SQLITE_OK) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

bool DatabaseInserter::AddLink(const std::string& devicePath, const std::string& target) {
  sqlite3_stmt* statement = insertLink_.get();
  if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, target)) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

bool DatabaseInserter::AddFile(const std::string& hostPath, const std::string& devicePath, int perm,
                               const std::string& sha1, uint64_t size, CompressedContent& content) {
  // A new limit of -1 only reads the current one. With a limit of 1,000,000,000, content of
  // 999,999,999 bytes passes and 1,000,000,000 does not; the step can still refuse the former, as
  // the limit covers the whole row too.
  const uint64_t limit = static_cast<uint64_t>(sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, -1));
  if (content.Size() >= limit) {
    error_ = "cannot store " + hostPath + ": its compressed content is " + std::to_string(content.Size()) +
             " bytes, more than SQLite holds in one value (" + std::to_string(limit) + ")";
    return false;
  }
  sqlite3_stmt* statement = insertFile_.get();
  if (!BindText(statement, 1, devicePath) || sqlite3_bind_int(statement, 2, perm) != SQLITE_OK ||
      !BindText(statement, 3, sha1) ||
      sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(size)) != SQLITE_OK) {
    return BindFailed(statement, devicePath);
  }
  // A null pointer would bind NULL, so an empty content is bound as a
  // zero-length blob.
  int rc = content.InMemory() && content.Size() != 0
               ? sqlite3_bind_blob64(statement, 5, content.Memory().data(), content.Size(), SQLITE_STATIC)
               : sqlite3_bind_zeroblob64(statement, 5, content.Size());
  if (rc != SQLITE_OK) {
    return BindFailed(statement, devicePath);
  }
  // The row must exist before spilled content is copied, since CopySpilled finds it by the last
  // inserted rowid. No other insert may come between.
  if (!StepInsert(statement, devicePath)) {
    return false;
  }
  return content.InMemory() || CopySpilled(hostPath, devicePath, content);
}

// Copies spilled content into the blob of the row just inserted.
bool DatabaseInserter::CopySpilled(const std::string& hostPath, const std::string& devicePath,
                                   CompressedContent& content) {
  sqlite3_blob* opened = nullptr;
  int rc = sqlite3_blob_open(db_.get(), "main", format::kFilesTable, format::kContentColumn,
                             sqlite3_last_insert_rowid(db_.get()), 1, &opened);
  format::Blob blob(opened);
  if (rc != SQLITE_OK) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
    return false;
  }
  bool written = content.ReadSpilled([&](const uint8_t* data, size_t count, uint64_t offset) {
    // Both casts fit: AddFile refused content that reaches SQLite's length limit, itself an int.
    // Blob writes cannot grow a value, which is why the zero-filled blob had the full length.
    if (sqlite3_blob_write(blob.get(), data, static_cast<int>(count), static_cast<int>(offset)) != SQLITE_OK) {
      error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  });
  if (!written) {
    // A failed write has set error_ in the callback, so an empty one means that reading the
    // spilled content failed. This relies on no earlier call having left text there.
    if (error_.empty()) {
      error_ = hostPath + ": " + content.Error();
    }
    return false;
  }
  // Released first because sqlite3_blob_close frees the handle even when it reports an error; blob
  // would otherwise close it twice.
  rc = sqlite3_blob_close(blob.release());
  if (rc != SQLITE_OK) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errstr(rc);
    return false;
  }
  return true;
}

}  // namespace norv::tools
