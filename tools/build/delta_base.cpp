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
bool DecodeXz(const void* blob, size_t length, uint64_t size, std::vector<uint8_t>& content) {
  std::vector<uint8_t> out(static_cast<size_t>(size) + 1);  // one more: longer content shows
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
  if (ret != LZMA_STREAM_END || decoded != size) {
    return false;
  }
  out.resize(static_cast<size_t>(size));
  content = std::move(out);
  return true;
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
  std::vector<uint8_t> blob;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    format::Statement row;
    if (hasDeltas_) {
      if (!PrepareQuery(db_.get(), "base", format::kContentDeltaOf, row, error) ||
          !BindPath(row.get(), devicePath, error)) {
        return false;
      }
      const int rc = sqlite3_step(row.get());
      if (rc == SQLITE_ROW) {
        return true;  // a delta against the base's own base
      }
      if (rc != SQLITE_DONE) {
        error = std::string("base: not a readable package database: ") + sqlite3_errmsg(db_.get());
        return false;
      }
    }
    if (!PrepareQuery(db_.get(), "base", format::kFileToWriteWhole, row, error) ||
        !BindPath(row.get(), devicePath, error)) {
      return false;
    }
    const int rc = sqlite3_step(row.get());
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) {
        return true;
      }
      error = std::string("base: not a readable package database: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(row.get(), 2));
    blob.assign(data, data + sqlite3_column_bytes(row.get(), 2));
  }
  std::vector<uint8_t> decoded;
  format::Sha1Digest digest;
  std::string sha1;
  if (blob.empty() || !DecodeXz(blob.data(), blob.size(), file->size, decoded) || !digest.Start() ||
      !digest.Update(decoded.data(), decoded.size()) || !digest.Finish(sha1) || sha1 != file->sha1) {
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
