/*
 * Fills an existing SQLite file with one tree's rows inside a single transaction. Open creates the
 * tables, attaches an optional base, begins the transaction and prepares the inserts; the Add
 * methods bind, step and reset those shared statements; Finish records the state digest, commits
 * and closes. Failures put a message in error_, and many also set diskFull_ from SQLite's code.
 * Content goes in as a bound blob when in memory, or as a zero-filled blob overwritten in pieces
 * when spilled. Several steps depend on the last inserted rowid, so calls on one object must not
 * interleave.
 */
#include "tools/build/database_inserter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "format/binary_delta.h"
#include "format/database_schema.h"
#include "format/database_uri.h"
#include "format/state_digest.h"
#include "tools/build/delta_rows.h"

namespace norv::tools {
namespace {

// SQLITE_STATIC makes SQLite keep the pointer without copying, so text must outlive the step that
// uses it; a temporary string must not be passed here.
[[nodiscard]] bool BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

// A 32-bit owner or mode, stored as the non-negative number it is.
[[nodiscard]] bool BindNumber(sqlite3_stmt* statement, int index, uint32_t value) {
  // A uid of 4294967294 stays that number in 64 bits; as a 32-bit int it would be bound as -2.
  return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

}  // namespace

bool DatabaseInserter::Open(const std::string& path, const std::string& basePath) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already exist. SQLITE_OPEN_URI also lets AttachBase
  // pass a URI on this connection.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  db_.reset(db);  // a handle comes back even when the open fails
  if (rc != SQLITE_OK) {
    error_ = "cannot open database " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return false;
  }
  // The file is a private temporary until it is renamed into place, so it
  // needs neither a rollback journal nor syncs; the rename is synced.
  // 2 KiB pages, set before the first table: each row's content ends
  // part-way through a page, and over a root file system the rest of 4 KiB
  // pages made the database 1.6 % larger. 1 KiB pages would save 2.5 % but
  // make the validator's pass over the rows 14 % slower (one read per page),
  // 2 KiB about 3 %. Every SQLite reads any page size.
  return Exec("PRAGMA page_size=2048; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY;") &&
         Exec(format::kRecordedSchema) && Exec(format::kFactsSchema) && Exec(format::kStoredContentSchema) &&
         Exec(format::kMarkDatabase) && (basePath.empty() || AttachBase(basePath)) && Exec("BEGIN") &&
         Prepare(format::kInsertDirectoryWithMetadata, insertDirectory_) &&
         Prepare(format::kInsertFileWithMetadata, insertFile_) && Prepare(format::kInsertLinkWithOwner, insertLink_) &&
         Prepare(format::kInsertXattr, insertXattr_) && Prepare(format::kInsertHardLink, insertHardLink_) &&
         Prepare(format::kCopyFileRow, copyFileRow_) && Prepare(format::kCopyXattrRows, copyXattrRows_) &&
         Prepare(format::kFileRowid, fileRowid_) && Prepare(format::kInsertSharedContent, insertShared_) &&
         Prepare(format::kInsertContentGroup, insertGroup_) && Prepare(format::kInsertGroupedFile, insertGrouped_) &&
         Prepare(format::kCopySharedContent, copyShared_);
}

// Read-only, so that nothing the build does can reach the base's file.
bool DatabaseInserter::AttachBase(const std::string& basePath) {
  format::Statement attach;
  const std::string uri = format::DatabaseUri(basePath, "mode=ro");
  // The path goes in as a bound parameter, so quotes in it need no escaping. The schema name is
  // spliced in as text and must match the literal name in Finish's DETACH.
  const std::string sql = std::string("ATTACH ?1 AS ") + kBaseSchemaName + ";";
  if (!Prepare(sql.c_str(), attach)) {
    return false;
  }
  if (!BindText(attach.get(), 1, uri)) {
    return BindFailed(attach.get(), basePath);
  }
  if (!StepInsert(attach.get(), basePath)) {
    return false;
  }
  baseAttached_ = true;
  return true;
}

// Runs inside Finish's transaction. A delta that is not thin and removes nothing gets no version
// mark from here.
bool DatabaseInserter::FinishDelta(DeltaRows& delta) {
  if (!AddRemovedRows(db_.get(), delta.removed, error_) ||
      (delta.thin &&
       (!KeepChangedRows(db_.get(), delta.entries, error_) || !AddFact(format::kFactThin, format::kThinValue)))) {
    return false;
  }
  // A validator of version 1 would keep the removed paths, or take a thin
  // delta's rows for the whole tree.
  return (delta.removed == 0 && !delta.thin) || Exec(format::kMarkFormatVersion2);
}

bool DatabaseInserter::MarkDelta(const std::string& baseSha256, const std::string& baseState) {
  format::Statement insert;
  if (!Exec(format::kDeltaSchema) || !Prepare(format::kInsertDeltaBase, insert)) {
    return false;
  }
  if (!BindText(insert.get(), 1, baseSha256)) {
    return BindFailed(insert.get(), format::kDeltaBaseTable);
  }
  return StepInsert(insert.get(), format::kDeltaBaseTable) && AddFact(format::kFactNeededState, baseState);
}

bool DatabaseInserter::AddContentDelta(const std::string& devicePath, const std::string& baseSha1) {
  // The first call creates the table, marks the format version and prepares the statement; later
  // calls find the statement set and go straight to the insert. A database without content deltas
  // thus gets neither the table nor this mark.
  if (!insertContentDelta_ && (!Exec(format::kContentDeltasSchema) || !Exec(format::kMarkFormatVersion2) ||
                               !Prepare(format::kInsertContentDelta, insertContentDelta_))) {
    return false;
  }
  sqlite3_stmt* statement = insertContentDelta_.get();
  if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, baseSha1) ||
      sqlite3_bind_text(statement, 3, format::kContentDeltaMethod, -1, SQLITE_STATIC) != SQLITE_OK) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

bool DatabaseInserter::SetCompatible(const std::string& compatible) {
  return AddFact(format::kFactCompatible, compatible);
}

bool DatabaseInserter::AddFact(const char* name, const std::string& value) {
  format::Statement insert;
  if (!Prepare(format::kInsertFact, insert)) {
    return false;
  }
  if (sqlite3_bind_text(insert.get(), 1, name, -1, SQLITE_STATIC) != SQLITE_OK || !BindText(insert.get(), 2, value)) {
    return BindFailed(insert.get(), format::kFactsTable);
  }
  return StepInsert(insert.get(), format::kFactsTable);
}

bool DatabaseInserter::Finish(std::string& state, DeltaRows* delta) {
  std::string digest;
  std::string why;
  // Taken first, while the rows are still those the Add methods inserted: FinishDelta may
  // afterwards drop rows of a thin delta, and the digest must still describe the whole tree.
  if (!format::ComputeStateDigest(db_.get(), digest, why)) {
    error_ = "cannot compute the state digest: " + why;
    return false;
  }
  // DETACH fails inside a transaction, so it follows COMMIT. So does the VACUUM below, which
  // cannot run inside one either and is what applies the new page size.
  if (!AddFact(format::kFactProducedState, digest) || (baseAttached_ && delta != nullptr && !FinishDelta(*delta)) ||
      (storedElsewhere_ && !Exec(format::kMarkFormatVersion2)) || !Exec("COMMIT") ||
      (baseAttached_ && !Exec("DETACH base;"))) {
    return false;
  }
  // The deleted rows' pages would stay in the file. A thin delta is rebuilt
  // with the smallest pages: it holds a few rows, and every table and index
  // takes a page of its own even when empty (17 of them: 34 KiB at 2 KiB,
  // 8.5 KiB at 512 bytes; the content's overflow pages lose 4 bytes in 512).
  // Its rows are merged into a database of their own on the device, so the
  // pass over the rows never reads these pages.
  // A delta keeps no content once for many rows (a base is never built
  // so), so those tables are empty and go too.
  if (delta != nullptr && delta->thin &&
      (!Exec("DROP TABLE shared_content; DROP TABLE content_groups; DROP TABLE grouped_files;") ||
       !Exec("PRAGMA page_size=512; VACUUM;"))) {
    return false;
  }
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement is left, so the statement
  // members are finalized here; a new one must join this list.
  insertDirectory_.reset();
  insertFile_.reset();
  insertLink_.reset();
  insertXattr_.reset();
  insertHardLink_.reset();
  copyFileRow_.reset();
  copyXattrRows_.reset();
  fileRowid_.reset();
  insertContentDelta_.reset();
  insertShared_.reset();
  insertGroup_.reset();
  insertGrouped_.reset();
  copyShared_.reset();
  int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) {
    error_ = std::string("cannot close the database: ") + sqlite3_errstr(rc);
    diskFull_ = rc == SQLITE_FULL;
    return false;
  }
  static_cast<void>(db_.release());  // closed above
  state = std::move(digest);
  return true;
}

// sqlite3_exec runs the statements of a string in order and stops at the first failure. The
// message it allocates must go back through sqlite3_free, which accepts null.
bool DatabaseInserter::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    diskFull_ = sqlite3_errcode(db_.get()) == SQLITE_FULL;
    error_ = std::string("database error: ") + (message != nullptr ? message : sqlite3_errmsg(db_.get()));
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
  int rc = sqlite3_step(statement);
  // Done on failure too, so that the shared statement is reusable and holds no pointer into the
  // caller's data. The reset reports the step's error again, so the message read below still
  // belongs to it.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc != SQLITE_DONE) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
    diskFull_ = sqlite3_errcode(db_.get()) == SQLITE_FULL;
    return false;
  }
  return true;
}

// Clearing drops the pointers bound before the failing one. The result is false so that callers
// can return it directly.
bool DatabaseInserter::BindFailed(sqlite3_stmt* statement, const std::string& devicePath) {
  error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
  diskFull_ = sqlite3_errcode(db_.get()) == SQLITE_FULL;
  sqlite3_clear_bindings(statement);
  return false;
}

// The permission bits and the full mode are stored in separate columns: a mode of 01777 binds 0777
// at parameter 2 and 01777 at parameter 5. Extended attributes follow once the row is in.
bool DatabaseInserter::AddDirectory(const std::string& devicePath, const format::EntryMetadata& metadata) {
  sqlite3_stmt* statement = insertDirectory_.get();
  if (!BindText(statement, 1, devicePath) || !BindNumber(statement, 2, metadata.mode & 0777) ||
      !BindNumber(statement, 3, metadata.uid) || !BindNumber(statement, 4, metadata.gid) ||
      !BindNumber(statement, 5, metadata.mode)) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath) && AddXattrs(devicePath, metadata.xattrs);
}

bool DatabaseInserter::AddLink(const std::string& devicePath, const std::string& target,
                               const format::EntryMetadata& metadata) {
  sqlite3_stmt* statement = insertLink_.get();
  if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, target) ||
      !BindNumber(statement, 3, metadata.uid) || !BindNumber(statement, 4, metadata.gid)) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

bool DatabaseInserter::AddXattrs(const std::string& devicePath, const std::vector<format::Xattr>& xattrs) {
  sqlite3_stmt* statement = insertXattr_.get();
  for (const format::Xattr& xattr : xattrs) {
    if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, xattr.name) ||
        sqlite3_bind_blob64(statement, 3, xattr.value.data(), xattr.value.size(), SQLITE_STATIC) != SQLITE_OK) {
      return BindFailed(statement, devicePath);
    }
    if (!StepInsert(statement, devicePath)) {
      return false;
    }
  }
  return true;
}

// Gives devicePath its own copy of the first path's file row, content and attributes, plus a row
// recording the shared inode. firstPath must have been added earlier to this database, because its
// rowid is the source of the content copy.
bool DatabaseInserter::AddHardLink(const std::string& devicePath, const std::string& firstPath) {
  sqlite3_stmt* lookup = fileRowid_.get();
  if (!BindText(lookup, 1, firstPath)) {
    return BindFailed(lookup, devicePath);
  }
  const bool found = sqlite3_step(lookup) == SQLITE_ROW;
  // Read before the reset, which ends the row's lifetime.
  const sqlite3_int64 fromRow = found ? sqlite3_column_int64(lookup, 0) : 0;
  sqlite3_reset(lookup);
  sqlite3_clear_bindings(lookup);
  if (!found) {
    error_ = "cannot store " + devicePath + ": the file it shares an inode with, " + firstPath + ", is not stored";
    return false;
  }
  // A first path whose content is another row's passes the reference on.
  for (sqlite3_stmt* copy : {copyFileRow_.get(), copyXattrRows_.get(), insertHardLink_.get(), copyShared_.get()}) {
    if (!BindText(copy, 1, devicePath) || !BindText(copy, 2, firstPath)) {
      return BindFailed(copy, devicePath);
    }
    // CopyContent must run right after the file row's insert, because the next statements may
    // change the last inserted rowid. That is also why copyFileRow_ is compared here and not
    // handled after the loop.
    if (!StepInsert(copy, devicePath) ||
        (copy == copyFileRow_.get() && !CopyContent(devicePath, fromRow, sqlite3_last_insert_rowid(db_.get())))) {
      return false;
    }
  }
  return true;
}

// Records the shared inode alone: unlike AddHardLink, it neither checks that firstPath is stored
// nor copies a row.
bool DatabaseInserter::AddHardLinkRow(const std::string& devicePath, const std::string& firstPath) {
  sqlite3_stmt* statement = insertHardLink_.get();
  if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, firstPath)) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

// Copies the content blob of files row fromRow into toRow's zero-filled one
// piece by piece, so that SQLite never holds it whole.
bool DatabaseInserter::CopyContent(const std::string& devicePath, sqlite3_int64 fromRow, sqlite3_int64 toRow) {
  sqlite3_blob* openedFrom = nullptr;
  int rc = sqlite3_blob_open(db_.get(), "main", format::kFilesTable, format::kContentColumn, fromRow, 0, &openedFrom);
  format::Blob from(openedFrom);
  sqlite3_blob* openedTo = nullptr;
  if (rc == SQLITE_OK) {
    // A blob handle cannot change a value's length, so toRow's blob must already be as long as the
    // source's.
    rc = sqlite3_blob_open(db_.get(), "main", format::kFilesTable, format::kContentColumn, toRow, 1, &openedTo);
  }
  format::Blob to(openedTo);
  const int size = rc == SQLITE_OK ? sqlite3_blob_bytes(from.get()) : 0;
  std::vector<char> piece(size_t{1} << 20);
  for (int offset = 0; rc == SQLITE_OK && offset < size;) {
    const int count = std::min(size - offset, static_cast<int>(piece.size()));
    rc = sqlite3_blob_read(from.get(), piece.data(), count, offset);
    if (rc == SQLITE_OK) {
      rc = sqlite3_blob_write(to.get(), piece.data(), count, offset);
    }
    offset += count;
  }
  if (rc == SQLITE_OK) {
    // Closed by hand because closing can report a failed write, which the destructor would lose.
    // release() comes first, as the handle is gone even when the close fails.
    rc = sqlite3_blob_close(to.release());
  }
  if (rc != SQLITE_OK) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
    return false;
  }
  return true;
}

bool DatabaseInserter::AddFile(const std::string& hostPath, const std::string& devicePath,
                               const format::EntryMetadata& metadata, const std::string& sha1, uint64_t size,
                               CompressedContent& content) {
  // Passing -1 reads the limit without changing it. It is at most 2147483647, so content that
  // passes this check has sizes and offsets that fit the int casts in CopySpilled.
  const uint64_t limit = static_cast<uint64_t>(sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, -1));
  if (content.Size() >= limit) {
    error_ = "cannot store " + hostPath + ": its compressed content is " + std::to_string(content.Size()) +
             " bytes, more than SQLite holds in one value (" + std::to_string(limit) + ")";
    return false;
  }
  sqlite3_stmt* statement = insertFile_.get();
  if (!BindText(statement, 1, devicePath) || !BindNumber(statement, 2, metadata.mode & 0777) ||
      !BindText(statement, 3, sha1) ||
      sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(size)) != SQLITE_OK ||
      !BindNumber(statement, 6, metadata.uid) || !BindNumber(statement, 7, metadata.gid) ||
      !BindNumber(statement, 8, metadata.mode)) {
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
  if (!StepInsert(statement, devicePath)) {
    return false;
  }
  // Spilled content went in as zeros of its full length and is filled now. CopySpilled finds the
  // row by the last inserted rowid, so it must run before AddXattrs inserts rows.
  return (content.InMemory() || CopySpilled(hostPath, devicePath, content)) && AddXattrs(devicePath, metadata.xattrs);
}

bool DatabaseInserter::AddFileWithoutContent(const std::string& devicePath, const format::EntryMetadata& metadata,
                                             const std::string& sha1, uint64_t size) {
  // Nothing is appended to none, so it counts as in memory with size 0 and AddFile binds a
  // zero-length blob, while size still gives the file's real length. storedElsewhere_ later makes
  // Finish mark format version 2.
  CompressedContent none(0, std::string());
  storedElsewhere_ = true;
  return AddFile(devicePath, devicePath, metadata, sha1, size, none);
}

// The file row keeps path, metadata, digest and size with an empty content; a second row ties
// devicePath to source, which holds the bytes.
bool DatabaseInserter::AddSharedFile(const std::string& devicePath, const format::EntryMetadata& metadata,
                                     const std::string& sha1, uint64_t size, const std::string& source) {
  sqlite3_stmt* statement = insertShared_.get();
  if (!AddFileWithoutContent(devicePath, metadata, sha1, size)) {
    return false;
  }
  if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, source)) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

// group comes from an earlier AddContentGroup, and offset counts decoded bytes of that stream:
// after a first member of 100 bytes the second has offset 100, and a member identical to the first
// has offset 0 again.
bool DatabaseInserter::AddGroupedFile(const std::string& devicePath, const format::EntryMetadata& metadata,
                                      const std::string& sha1, uint64_t size, sqlite3_int64 group, uint64_t offset) {
  sqlite3_stmt* statement = insertGrouped_.get();
  if (!AddFileWithoutContent(devicePath, metadata, sha1, size)) {
    return false;
  }
  if (!BindText(statement, 1, devicePath) || sqlite3_bind_int64(statement, 2, group) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(offset)) != SQLITE_OK) {
    return BindFailed(statement, devicePath);
  }
  return StepInsert(statement, devicePath);
}

bool DatabaseInserter::AddContentGroup(const std::vector<uint8_t>& stream, sqlite3_int64& group) {
  sqlite3_stmt* statement = insertGroup_.get();
  if (sqlite3_bind_blob64(statement, 1, stream.data(), stream.size(), SQLITE_STATIC) != SQLITE_OK) {
    return BindFailed(statement, format::kContentGroupsTable);
  }
  if (!StepInsert(statement, format::kContentGroupsTable)) {
    return false;
  }
  // Read at once, since a later insert can replace it. group keeps its old value when a step above
  // fails.
  group = sqlite3_last_insert_rowid(db_.get());
  return true;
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
    diskFull_ = sqlite3_errcode(db_.get()) == SQLITE_FULL;
    return false;
  }
  bool written = content.ReadSpilled([&](const uint8_t* data, size_t count, uint64_t offset) {
    if (sqlite3_blob_write(blob.get(), data, static_cast<int>(count), static_cast<int>(offset)) != SQLITE_OK) {
      error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
      diskFull_ = sqlite3_errcode(db_.get()) == SQLITE_FULL;
      return false;
    }
    return true;
  });
  if (!written) {
    // A failed blob write has set error_ in the callback; a failed read has set only
    // content.Error(). This test tells them apart, and relies on error_ being empty when the
    // method is entered.
    if (error_.empty()) {
      error_ = hostPath + ": " + content.Error();
    }
    return false;
  }
  rc = sqlite3_blob_close(blob.release());
  if (rc != SQLITE_OK) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errstr(rc);
    diskFull_ = rc == SQLITE_FULL;
    return false;
  }
  return true;
}

}  // namespace norv::tools
