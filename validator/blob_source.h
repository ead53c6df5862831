#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/sqlite_handles.h"

namespace norv::upgrader {

// A file's compressed content, handed to the decoder piece by piece, so
// that it need not be in memory whole.
class BlobSource {
 public:
  virtual ~BlobSource() = default;

  [[nodiscard]] virtual uint32_t Length() const = 0;

  // The next piece, at most kPieceSize bytes, starting where the previous
  // one ended; count is 0 once the whole blob was handed out. False when
  // the blob cannot be read; the piece is then unset.
  [[nodiscard]] virtual bool Next(const uint8_t*& piece, size_t& count) = 0;

  // Copies count bytes from offset on into out, whatever Next handed out
  // so far; false when they lie beyond Length() or cannot be read.
  [[nodiscard]] virtual bool ReadAt(uint32_t offset, uint8_t* out, size_t count) = 0;

  static constexpr size_t kPieceSize = size_t{64} * 1024;
};

// A blob that is in memory already (the caller keeps it there).
class MemoryBlobSource : public BlobSource {
 public:
  MemoryBlobSource(const void* data, uint32_t length) : data_(static_cast<const uint8_t*>(data)), length_(length) {}

  [[nodiscard]] uint32_t Length() const override { return length_; }
  [[nodiscard]] bool Next(const uint8_t*& piece, size_t& count) override;
  [[nodiscard]] bool ReadAt(uint32_t offset, uint8_t* out, size_t count) override;

 private:
  const uint8_t* data_;
  uint32_t length_;
  uint32_t offset_ = 0;
};

// The files.file value of one row, read through an SQLite blob handle into
// one fixed buffer: only a piece of it is ever in memory, whatever its size.
class SqliteBlobSource : public BlobSource {
 public:
  // Opens the value of row rowid read-only. False when SQLite cannot, e.g.
  // for a value that is neither a blob nor text, or a table without rowids;
  // the source is then unusable.
  [[nodiscard]] bool Open(sqlite3* db, sqlite3_int64 rowid);
  // As above for the value of column in table.
  [[nodiscard]] bool Open(sqlite3* db, const char* table, const char* column, sqlite3_int64 rowid);

  [[nodiscard]] uint32_t Length() const override { return length_; }
  [[nodiscard]] bool Next(const uint8_t*& piece, size_t& count) override;
  [[nodiscard]] bool ReadAt(uint32_t offset, uint8_t* out, size_t count) override;

 private:
  format::Blob blob_;
  std::vector<uint8_t> buffer_;
  uint32_t length_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace norv::upgrader
