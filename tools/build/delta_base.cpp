#include "tools/build/delta_base.h"

#include <fcntl.h>
#include <lzma.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/fdio.h"
#include "common/hex_text.h"
#include "format/database_schema.h"
#include "format/sha1_digest.h"
#include "format/sqlite_handles.h"
#include "format/state_digest.h"
#include "signature/sha256.h"
#include "tools/read/package_database_reader.h"

namespace norv::tools {
namespace {

bool FileSha256(const std::string& path, std::string& hex, std::string& error) {
  norv::io::UniqueFd fd = norv::io::Open(path, O_RDONLY | O_NOCTTY);
  if (!fd.Valid()) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  signature::Sha256 digest;
  std::vector<uint8_t> buffer(size_t{64} * 1024);
  for (;;) {
    const ssize_t got = norv::io::ReadOnce(fd.Get(), buffer.data(), buffer.size());
    if (got < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      break;
    }
    digest.Update(buffer.data(), static_cast<size_t>(got));
  }
  uint8_t bytes[signature::kSha256Size];
  if (!digest.Finish(bytes)) {
    error = "SHA-256 failed for " + path;
    return false;
  }
  hex = norv::io::LowercaseHex(bytes, sizeof bytes);
  return true;
}

bool BindPath(sqlite3_stmt* statement, const std::string& path, std::string& error) {
  if (sqlite3_bind_text(statement, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    error = "base: cannot look up " + path;
    return false;
  }
  return true;
}

// Decodes a whole xz blob (streams back to back) of exactly size bytes.

// The bytes [offset, offset + size) of what an xz blob decodes to. whole:
// the blob is one file's content, which must be exactly offset + size bytes
// (one more is decoded, so that longer content shows); otherwise it is a
// group of small files' content, decoded up to the slice's end, never
// further.
bool DecodeXz(const void* blob, size_t length, uint64_t offset, uint64_t size, bool whole,
              std::vector<uint8_t>& content) {
  std::vector<uint8_t> out(static_cast<size_t>(offset + size) + (whole ? 1 : 0));
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    return false;
  }
  stream.next_in = static_cast<const uint8_t*>(blob);
  stream.avail_in = length;
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out > 0) {
    ret = lzma_code(&stream, LZMA_FINISH);
  }
  const uint64_t decoded = stream.total_out;
  lzma_end(&stream);
  const bool ended = ret == LZMA_STREAM_END || (!whole && ret == LZMA_OK);
  if (!ended || decoded != offset + size) {
    return false;
  }
  content.assign(out.begin() + static_cast<std::ptrdiff_t>(offset),
                 out.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return true;
}

// A group is a few hundred KiB; a row that claims more is not read.
constexpr uint64_t kGroupSliceLimit = uint64_t{64} << 20;

// One text or number column of the row that sql, bound to key, gives.
// found is false when there is none.
bool LookUp(sqlite3* db, const char* sql, const std::string& key, sqlite3_int64 number, format::Statement& row,
            bool& found, std::string& error) {
  found = false;
  if (!PrepareQuery(db, "base", sql, row, error)) {
    return false;
  }
  const bool bound =
      key.empty() ? sqlite3_bind_int64(row.get(), 1, number) == SQLITE_OK : BindPath(row.get(), key, error);
  if (!bound) {
    error = error.empty() ? "base: cannot look up a content group" : error;
    return false;
  }
  const int rc = sqlite3_step(row.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = std::string("base: not a readable package database: ") + sqlite3_errmsg(db);
    return false;
  }
  found = rc == SQLITE_ROW;
  return true;
}

// Where a base keeps a row's content: the row's own xz stream, or its
// group's, of whose decoded bytes the file's start at offset.
struct StoredContent {
  std::vector<uint8_t> blob;
  bool grouped = false;
  uint64_t offset = 0;
};

std::vector<uint8_t> ColumnBlob(sqlite3_stmt* row, int column) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(row, column));
  return std::vector<uint8_t>(data, data + sqlite3_column_bytes(row, column));
}

// Whether the base stores devicePath as a delta against its own base.
bool IsOwnDelta(sqlite3* db, const std::string& devicePath, bool& isDelta, std::string& error) {
  format::Statement row;
  return LookUp(db, format::kContentDeltaOf, devicePath, 0, row, isDelta, error);
}

// The group a grouped row (placed: group, offset) lies in. readable is
// false for a slice this build does not read (the file is then stored
// whole).
bool ReadGroupSlice(sqlite3* db, sqlite3_stmt* placed, uint64_t size, StoredContent& stored, bool& readable,
                    std::string& error) {
  const sqlite3_int64 group = sqlite3_column_int64(placed, 0);
  const sqlite3_int64 at = sqlite3_column_int64(placed, 1);
  if (at < 0 || static_cast<uint64_t>(at) + size > kGroupSliceLimit) {
    return true;
  }
  format::Statement row;
  if (!LookUp(db, "SELECT content FROM content_groups WHERE id = ?1;", "", group, row, readable, error)) {
    return false;
  }
  if (readable) {
    stored.blob = ColumnBlob(row.get(), 0);
    stored.grouped = true;
    stored.offset = static_cast<uint64_t>(at);
  }
  return true;
}

// How the base keeps devicePath's content. A full base (storedOnce) may
// keep it once for many rows, or in a group of small files: the content is
// then the row's it refers to, or a slice of the group's.
bool ReadStoredContent(sqlite3* db, const std::string& devicePath, uint64_t size, bool storedOnce,
                       StoredContent& stored, bool& readable, std::string& error) {
  readable = false;
  std::string source = devicePath;
  format::Statement row;
  bool hit = false;
  if (storedOnce) {
    if (!LookUp(db, format::kSharedContentOf, devicePath, 0, row, hit, error)) {
      return false;
    }
    if (hit) {
      const unsigned char* text = sqlite3_column_text(row.get(), 0);
      source = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    if (!LookUp(db, format::kGroupedContentOf, source, 0, row, hit, error)) {
      return false;
    }
    if (hit) {
      return ReadGroupSlice(db, row.get(), size, stored, readable, error);
    }
  }
  if (!LookUp(db, format::kFileToWriteWhole, source, 0, row, hit, error)) {
    return false;
  }
  if (hit) {
    stored.blob = ColumnBlob(row.get(), 2);
    readable = true;
  }
  return true;
}

bool HasSha1(const std::vector<uint8_t>& content, const std::string& sha1) {
  format::Sha1Digest digest;
  std::string got;
  return digest.Start() && digest.Update(content.data(), content.size()) && digest.Finish(got) && got == sha1;
}

}  // namespace

bool DeltaBase::Load(const std::string& databasePath, std::string& error) {
  format::Connection db;
  format::Statement rows;
  if (!OpenReadOnlyDatabase(databasePath, db, error) ||
      !PrepareQuery(db.get(), databasePath, "SELECT path, sha1sum, size FROM files;", rows, error)) {
    return false;
  }
  std::unordered_map<std::string, File> files;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    File file;
    file.sha1 = ColumnString(rows.get(), 1);
    file.size = static_cast<uint64_t>(sqlite3_column_int64(rows.get(), 2));
    files[ColumnString(rows.get(), 0)] = std::move(file);
  }
  if (rc != SQLITE_DONE) {
    error = databasePath + ": not a readable package database: " + sqlite3_errmsg(db.get());
    return false;
  }
  rows.reset();
  std::string state;
  if (!format::ComputeStateDigest(db.get(), state, error)) {
    error = databasePath + ": not a readable package database: " + error;
    return false;
  }
  std::string sha256;
  if (!FileSha256(databasePath, sha256, error)) {
    return false;
  }
  hasDeltas_ = HasColumn(db.get(), format::kContentDeltasTable, format::kPathColumn);
  hasStoredOnce_ = HasColumn(db.get(), format::kSharedContentTable, format::kPathColumn) &&
                   HasColumn(db.get(), format::kGroupedFilesTable, format::kPathColumn) &&
                   HasColumn(db.get(), format::kContentGroupsTable, "id");
  db_ = std::move(db);
  files_ = std::move(files);
  sha256_ = std::move(sha256);
  state_ = std::move(state);
  path_ = databasePath;
  return true;
}

bool MatchBaseFile(const DeltaBase& base, int fd, const std::string& devicePath, const std::string& hostPath,
                   uint64_t statSize, EncodedFile& encoded, bool& unchanged, std::string& error) {
  unchanged = false;
  const DeltaBase::File* old = base.Find(devicePath);
  if (old == nullptr || old->size != statSize) {
    return true;
  }
  format::Sha1Digest digest;
  if (!digest.Start()) {
    error = "cannot start SHA-1 for " + hostPath;
    return false;
  }
  std::vector<uint8_t> buffer(size_t{64} * 1024);
  uint64_t size = 0;
  for (;;) {
    const ssize_t got = norv::io::ReadOnce(fd, buffer.data(), buffer.size());
    if (got < 0) {
      error = "cannot read " + hostPath + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      break;
    }
    size += static_cast<uint64_t>(got);
    if (size > old->size) {
      break;  // grew since lstat: not the base's file
    }
    if (!digest.Update(buffer.data(), static_cast<size_t>(got))) {
      error = "SHA-1 failed for " + hostPath;
      return false;
    }
  }
  std::string sha1;
  if (size == old->size && digest.Finish(sha1) && sha1 == old->sha1) {
    encoded.sha1 = std::move(sha1);
    encoded.size = size;
    unchanged = true;
    return true;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error = "cannot read " + hostPath + " again: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool DeltaBase::OldContent(const std::string& devicePath, uint64_t limit, std::vector<uint8_t>& content, bool& found,
                           std::string& error) const {
  found = false;
  const File* file = Find(devicePath);
  if (file == nullptr || file->size > limit) {
    return true;
  }
  StoredContent stored;
  bool readable = false;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    bool isDelta = false;
    if (hasDeltas_ && !IsOwnDelta(db_.get(), devicePath, isDelta, error)) {
      return false;
    }
    if (isDelta) {
      return true;  // a delta against the base's own base
    }
    if (!ReadStoredContent(db_.get(), devicePath, file->size, hasStoredOnce_, stored, readable, error)) {
      return false;
    }
  }
  std::vector<uint8_t> decoded;
  if (!readable || stored.blob.empty() ||
      !DecodeXz(stored.blob.data(), stored.blob.size(), stored.offset, file->size, !stored.grouped, decoded) ||
      !HasSha1(decoded, file->sha1)) {
    return true;
  }
  content = std::move(decoded);
  found = true;
  return true;
}

const DeltaBase::File* DeltaBase::Find(const std::string& devicePath) const {
  auto found = files_.find(devicePath);
  return found == files_.end() ? nullptr : &found->second;
}

}  // namespace norv::tools
