/*
 * Finds where a path's content is kept and decodes it into a temporary file. Locate comes first
 * and Decode follows the place it recorded. A located blob points at streamed_ or memory_, so it
 * holds only until the next Locate on the same object.
 */
#include "validator/content_lookup.h"

#include "format/database_schema.h"
#include "validator/compressed_writer.h"
#include "validator/package_database.h"

namespace norv::upgrader {
namespace {

// The by-rowid statement yields the row's id here, the whole one the content itself.
constexpr int kContentColumn = 2;  // in both lookups

}  // namespace

// rows_ picks its statement by byRowid_, so the class must declare byRowid_ before it.
ContentLookup::ContentLookup(sqlite3* db, const char* byRowidSql, const char* wholeSql)
    : db_(db),
      byRowid_(TableHasRowid(db, format::kFilesTable)),
      rows_(db, byRowid_ ? byRowidSql : wholeSql),
      whole_(db, wholeSql) {}

// Expects rows_ to stand on the row of path; whole_ is searched only when streaming fails.
bool ContentLookup::Content(const std::string& path, BlobSource*& blob) {
  sqlite3_stmt* row = rows_.Row();
  if (byRowid_) {
    if (streamed_.Open(db_, sqlite3_column_int64(row, kContentColumn))) {
      blob = &streamed_;
      return true;
    }
    // Reset first: a statement still on its row would, when finalized,
    // clear the error text that a failing lookup leaves for the caller.
    sqlite3_reset(row);
    bool found = false;
    if (!whole_.Find(path, found)) {
      return false;
    }
    row = found ? whole_.Row() : nullptr;
  }
  // NULL reads as an empty blob, which fails to decode.
  const void* data = row != nullptr ? sqlite3_column_blob(row, kContentColumn) : nullptr;
  const int bytes = row != nullptr ? sqlite3_column_bytes(row, kContentColumn) : 0;
  // Keeps only the pointer, so the statement must stay on its row until the blob is decoded.
  memory_ = MemoryBlobSource(data, static_cast<uint32_t>(bytes));
  blob = &memory_;
  return true;
}

bool ContentLookup::Locate(const std::string& path, Located& located) {
  // Built aside, so a failure leaves located untouched.
  Located found;
  if (!stored_.Locate(path, found.place)) {
    return false;
  }
  if (found.place.grouped) {
    located = std::move(found);
    return true;
  }
  // A path that is its own source is not searched again: the caller must already have rows_ on its
  // row.
  if (found.place.source != path) {
    bool sourceFound = false;
    if (!found.place.unavailable && !rows_.Find(found.place.source, sourceFound)) {
      return false;
    }
    found.place.unavailable = found.place.unavailable || !sourceFound;
  }
  // Not a lookup failure: the empty blob lets only this file fail, in Decode.
  if (found.place.unavailable) {
    memory_ = MemoryBlobSource(nullptr, 0);
    found.blob = &memory_;
  } else if (!Content(found.place.source, found.blob)) {
    return false;
  }
  located = std::move(found);
  return true;
}

bool ContentLookup::Decode(const std::string& path, uint32_t mode, const Located& located, uint32_t size,
                           io::AtomicFile& file, uint64_t& decodedBytes) {
  if (located.place.grouped) {
    return groups_.Decode(path, mode, located.place.group, located.place.offset, size, file, decodedBytes);
  }
  return DecodeCompressedFile(path, mode, *located.blob, size, file, decodedBytes);
}

}  // namespace norv::upgrader
