/*
 * Hands out content in pieces, straight from memory or through an SQLite blob handle. Next moves
 * offset_ while ReadAt leaves it alone, so the two can be mixed. A memory piece points into the
 * caller's bytes; an SQLite piece lies in buffer_ and may be overwritten by the following Next.
 */
#include "validator/blob_source.h"

#include <algorithm>
#include <utility>

#include "format/database_schema.h"

namespace norv::upgrader {

bool MemoryBlobSource::Next(const uint8_t*& piece, size_t& count) {
  // With a length of 150000 the pieces are 65536, 65536 and 18928 bytes, then 0.
  const size_t slice = std::min<size_t>(kPieceSize, length_ - offset_);
  piece = data_ + offset_;
  count = slice;
  offset_ += static_cast<uint32_t>(slice);
  return true;
}

bool MemoryBlobSource::ReadAt(uint32_t offset, uint8_t* out, size_t count) {
  // Written without offset + count, whose sum could wrap.
  if (offset > length_ || count > length_ - offset) {
    return false;
  }
  std::copy(data_ + offset, data_ + offset + count, out);
  return true;
}

bool SqliteBlobSource::Open(sqlite3* db, sqlite3_int64 rowid) {
  return Open(db, format::kFilesTable, format::kContentColumn, rowid);
}

bool SqliteBlobSource::Open(sqlite3* db, const char* table, const char* column, sqlite3_int64 rowid) {
  sqlite3_blob* opened = nullptr;
  const int rc = sqlite3_blob_open(db, "main", table, column, rowid, 0, &opened);
  format::Blob blob(opened);
  if (rc != SQLITE_OK) {
    return false;
  }
  const int bytes = sqlite3_blob_bytes(blob.get());
  blob_ = std::move(blob);
  length_ = static_cast<uint32_t>(std::max(bytes, 0));
  // Rewound so that one object can serve several rows in turn.
  offset_ = 0;
  buffer_.resize(kPieceSize);
  return true;
}

bool SqliteBlobSource::Next(const uint8_t*& piece, size_t& count) {
  if (!blob_) {
    return false;
  }
  const size_t slice = std::min<size_t>(kPieceSize, length_ - offset_);
  if (slice > 0 &&
      sqlite3_blob_read(blob_.get(), buffer_.data(), static_cast<int>(slice), static_cast<int>(offset_)) != SQLITE_OK) {
    return false;
  }
  piece = buffer_.data();
  count = slice;
  offset_ += static_cast<uint32_t>(slice);
  return true;
}

bool SqliteBlobSource::ReadAt(uint32_t offset, uint8_t* out, size_t count) {
  // Both casts fit, as length_ came from an int.
  return blob_ && offset <= length_ && count <= length_ - offset &&
         (count == 0 ||
          sqlite3_blob_read(blob_.get(), out, static_cast<int>(count), static_cast<int>(offset)) == SQLITE_OK);
}

}  // namespace norv::upgrader
