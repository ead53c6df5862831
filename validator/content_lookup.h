#pragma once

#include <sqlite3.h>

#include <string>

#include "validator/blob_source.h"
#include "validator/path_lookup.h"

namespace norv::upgrader {

// The repair's lookup of a files row by its path, and that row's content
// for the decoder. The content is read through a blob handle, one piece at
// a time, so that a large file's blob is never in memory whole. A WITHOUT
// ROWID table has no rowid to open a handle by, and a value that is no blob
// or text cannot be opened: those values are read whole, as SQLite returns
// them.
class ContentLookup {
 public:
  // byRowidSql and wholeSql look a row up by its path, ?1, with perm,
  // sha1sum, the content's key (rowid, or the content itself) and size as
  // their first columns; they must outlive this object. A table without a
  // rowid is looked up with wholeSql.
  ContentLookup(sqlite3* db, const char* byRowidSql, const char* wholeSql);

  // The lookup of perm (0), sha1sum (1), the content's key (2) and size (3).
  [[nodiscard]] PathLookup& Rows() { return rows_; }

  // The content of the row Rows() found for path, valid until the next
  // lookup; read the row's other columns first, as this may move Rows() off
  // it. False when the database failed, with its error text left in place.
  [[nodiscard]] bool Content(const std::string& path, BlobSource*& blob);

 private:
  sqlite3* db_;
  bool byRowid_;
  PathLookup rows_;
  PathLookup whole_;  // the whole value, where no handle opens it
  SqliteBlobSource streamed_;
  MemoryBlobSource memory_{nullptr, 0};
};

}  // namespace norv::upgrader
