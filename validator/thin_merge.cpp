/*
 * Builds the merged database on one connection and keeps it only when its state digest is the one
 * expected. Merge tries memory first if a limit is set; when that fails for whatever reason, it
 * clears up and starts afresh in a folder beside the delta. MergeInto does the work for both: it
 * attaches the two sources, copies installed rows less the replaced paths, adds the delta's rows
 * and content, then compares digests. The members describe the current attempt, and Discard resets
 * them together before another begins.
 */
#include "validator/thin_merge.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/fdio.h"
#include "format/database_schema.h"
#include "format/state_digest.h"
#include "validator/log.h"
#include "validator/package_database.h"
#include "validator/recorded_schema.h"
#include "validator/sqlite_statement.h"
#include "validator/state_copy.h"

namespace norv::upgrader {
namespace {

// Content is copied through a buffer of this size, never whole.
constexpr int kCopyPiece = 64 * 1024;

// Every record the installed state holds: it is written with all of them.
RecordedSchema EveryRecord() {
  RecordedSchema all;
  all.dirUid = all.dirGid = all.dirMode = true;
  all.fileUid = all.fileGid = all.fileMode = true;
  all.linkUid = all.linkGid = true;
  all.xattrs = all.hardlinks = true;
  return all;
}

// The thin delta's content, blob by blob, into the rows made for it.
bool CopyContent(sqlite3* db, std::string& why) {
  // Pairs each merged row with the delta row of the same path. Empty and NULL content both fail
  // the length test, so those rows keep the empty blob they were copied with.
  Statement pairs;
  if (!PrepareStatement(db,
                        "SELECT m.rowid, t.rowid FROM main.files AS m JOIN thin.files AS t ON t.path = m.path"
                        " WHERE length(t.file) > 0;",
                        pairs)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  // The row ids are gathered first, so that the SELECT over main.files has ended before those same
  // rows are written.
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(pairs.get())) == SQLITE_ROW) {
    rows.emplace_back(sqlite3_column_int64(pairs.get(), 0), sqlite3_column_int64(pairs.get(), 1));
  }
  if (rc != SQLITE_DONE) {
    why = sqlite3_errmsg(db);
    return false;
  }
  pairs.reset();
  std::vector<char> buffer(kCopyPiece);
  for (const auto& [to, from] : rows) {
    sqlite3_blob* in = nullptr;
    sqlite3_blob* out = nullptr;
    // A blob handle can overwrite bytes but not change a blob's length, so the target must already
    // have the source's size. The 0 opens the delta's blob for reading, the 1 opens the merged one
    // for writing.
    bool ok = sqlite3_blob_open(db, "thin", format::kFilesTable, format::kContentColumn, from, 0, &in) == SQLITE_OK &&
              sqlite3_blob_open(db, "main", format::kFilesTable, format::kContentColumn, to, 1, &out) == SQLITE_OK &&
              sqlite3_blob_bytes(in) == sqlite3_blob_bytes(out);
    const int total = ok ? sqlite3_blob_bytes(in) : 0;
    // Content of 150,000 bytes goes across as pieces of 65,536, 65,536 and 18,928 bytes.
    for (int offset = 0; ok && offset < total; offset += kCopyPiece) {
      const int count = total - offset < kCopyPiece ? total - offset : kCopyPiece;
      ok = sqlite3_blob_read(in, buffer.data(), count, offset) == SQLITE_OK &&
           sqlite3_blob_write(out, buffer.data(), count, offset) == SQLITE_OK;
    }
    if (!ok) {
      // The text is taken before the handles are closed, since a later SQLite call may replace it.
      // Closing a handle that was never opened does nothing.
      why = sqlite3_errmsg(db);
    }
    sqlite3_blob_close(in);
    sqlite3_blob_close(out);
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

MergedDatabase::~MergedDatabase() { Discard(); }

// The connection closes before its file is unlinked, and the file goes before the folder because
// rmdir removes only an empty one. Clearing the names makes a repeated call harmless, as when
// Merge has discarded and the destructor follows.
void MergedDatabase::Discard() {
  holder_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
  if (!folder_.empty()) {
    ::rmdir(folder_.c_str());
  }
  path_.clear();
  folder_.clear();
  uri_.clear();
  inMemory_ = false;
}

bool MergedDatabase::Merge(sqlite3* thin, const std::string& thinPath, const format::PackageFacts& facts,
                           const std::string& statePath, std::string& why) {
  if (memoryLimit_ > 0) {
    // A name that starts with "/" is shared by this process's connections
    // (the validator's and the one that keeps the installed state) and by
    // no other process.
    uri_ = "file:/treemend-merged-" + std::to_string(::getpid()) + "?vfs=memdb";
    inMemory_ = true;
    std::string inMemoryWhy;
    if (MergeInto(thin, thinPath, facts, statePath, inMemoryWhy)) {
      return true;
    }
    // Past the limit, or a library without memory databases: on disk.
    Log(LOG_DEBUG, "Merging in memory stopped: %s\n", inMemoryWhy.c_str());
    // This also clears inMemory_; left set, it would make the attempt on disk ask for the memory
    // size limit, which an ordinary file VFS does not support.
    Discard();
  }
  if (!MakeFolderBeside(thinPath, why)) {
    return false;
  }
  uri_ = path_;
  return MergeInto(thin, thinPath, facts, statePath, why);
}

bool MergedDatabase::MakeFolderBeside(const std::string& thinPath, std::string& why) {
  // mkdtemp makes it 0700, under a fresh name no other user could have
  // planted, even in a folder such as /tmp.
  std::string pattern = io::DirectoryOf(thinPath) + "/treemend-merge.XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a private folder beside " + thinPath + ": " + std::strerror(errno);
    return false;
  }
  folder_ = pattern;
  path_ = folder_ + "/merged.db";
  return true;
}

bool MergedDatabase::MergeInto(sqlite3* thin, const std::string& thinPath, const format::PackageFacts& facts,
                               const std::string& statePath, std::string& why) {
  RecordedSchema thinSchema;
  if (!ReadRecordedSchema(thin, thinSchema)) {
    why = sqlite3_errmsg(thin);
    return false;
  }
  Connection db;
  bool hasRemoved = false;
  bool hasContentDeltas = false;
  if (!IsPlainTable(thin, format::kRemovedTable, hasRemoved) ||
      !IsPlainTable(thin, format::kContentDeltasTable, hasContentDeltas)) {
    why = sqlite3_errmsg(thin);
    return false;
  }
  // SQLite writes the limit in force back through the pointer, so it gets a copy and memoryLimit_
  // stays as given.
  sqlite3_int64 limit = memoryLimit_;
  if (!OpenScratchDatabase(uri_, db, why) ||
      (inMemory_ && sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit) != SQLITE_OK) ||
      !WriteFullSchema(db.get(), why) || (hasContentDeltas && !ExecSql(db.get(), format::kContentDeltasSchema, why)) ||
      !AttachImmutable(db.get(), statePath, "installed", why) || !AttachImmutable(db.get(), thinPath, "thin", why) ||
      !ExecSql(db.get(), "BEGIN;", why)) {
    return false;
  }
  // Every entry the delta names replaces, or removes, all the installed
  // rows of its path.
  const std::string removedPaths = hasRemoved ? " UNION SELECT path FROM thin.removed" : "";
  // If the delta turns /a from a link into a file, /a enters skip through thin.files and the
  // installed links row is left out. UNION and OR IGNORE absorb a path named more than once.
  const std::string skip =
      "CREATE TEMP TABLE skip (path TEXT PRIMARY KEY);"
      "INSERT OR IGNORE INTO temp.skip SELECT path FROM thin.dirs UNION SELECT path FROM thin.files"
      " UNION SELECT path FROM thin.links" +
      removedPaths + ";";
  // Only room is made here: a delta file of 10 bytes gets ten zero bytes, which CopyContent then
  // overwrites.
  const std::string thinContent =
      "UPDATE main.files SET file = zeroblob((SELECT length(t.file) FROM thin.files AS t WHERE t.path = files.path))"
      " WHERE path IN (SELECT path FROM thin.files WHERE length(file) > 0);";
  // A changed file's content may be a binary delta against the base's
  // file: the merged rows keep what it applies to.
  const std::string rest =
      std::string(hasRemoved ? "INSERT OR IGNORE INTO main.removed (path) SELECT path FROM thin.removed;" : "") +
      std::string(hasContentDeltas ? "INSERT INTO main.content_deltas (path, base_sha1, method)"
                                     " SELECT path, base_sha1, method FROM thin.content_deltas"
                                     " WHERE path IN (SELECT path FROM thin.files WHERE length(file) > 0);"
                                   : "") +
      "INSERT INTO main.package_facts (name, value) SELECT name, value FROM thin.package_facts WHERE name IN ('" +
      format::kFactProducedState + "', '" + format::kFactCompatible + "');";
  // The order matters: skip must be filled before installed rows are filtered by it, and the
  // delta's rows must exist before their content is sized and then copied. COMMIT precedes DETACH
  // because SQLite will not detach a database still in use by a transaction.
  if (!ExecSql(db.get(), skip, why) || !CopyRowsWithoutContent(db.get(), "installed", EveryRecord(), true, why) ||
      !CopyRowsWithoutContent(db.get(), "thin", thinSchema, false, why) || !ExecSql(db.get(), thinContent, why) ||
      !CopyContent(db.get(), why) || !ExecSql(db.get(), rest, why) ||
      !ExecSql(db.get(), "COMMIT; DROP TABLE temp.skip; DETACH installed; DETACH thin;", why)) {
    return false;
  }
  std::string merged;
  if (!format::ComputeStateDigest(db.get(), merged, why)) {
    return false;
  }
  // On a mismatch holder_ stays unset and db closes on return. A mismatch in memory leads to a
  // second attempt on disk, like other failures there.
  if (merged != facts.producedState) {
    why = "the thin delta and the installed state make state " + merged + ", not the " + facts.producedState +
          " the delta names";
    return false;
  }
  // Keeping this connection open is what lets another one reach an in-memory result through uri_.
  holder_ = std::move(db);
  return true;
}

}  // namespace norv::upgrader
