#include "validator/content_lookup.h"

#include "format/database_schema.h"
#include "validator/package_database.h"

namespace norv::upgrader {
namespace {

constexpr int kContentColumn = 2;  // in both lookups

}  // namespace

ContentLookup::ContentLookup(sqlite3* db, const char* byRowidSql, const char* wholeSql)
    : db_(db),
      byRowid_(TableHasRowid(db, format::kFilesTable)),
      rows_(db, byRowid_ ? byRowidSql : wholeSql),
      whole_(db, wholeSql) {}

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
  memory_ = MemoryBlobSource(data, static_cast<uint32_t>(bytes));
  blob = &memory_;
  return true;
}

}  // namespace norv::upgrader
