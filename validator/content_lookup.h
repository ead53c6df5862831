#pragma once

#include <sqlite3.h>

#include <string>

#include "common/atomic_file.h"
#include "validator/blob_source.h"
#include "validator/group_reader.h"
#include "validator/path_lookup.h"
#include "validator/stored_content.h"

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

  // In a marked database of version 2: content stored once for many rows is
  // found where its rows say (StoredContent). False with why as
  // StoredContent::Open.
  [[nodiscard]] bool ReadStoredContent(std::string& why) { return stored_.Open(db_, true, why); }

  // The content of the row Rows() found for path, wherever it is kept: in a
  // blob (blob set) or in a content group (place.grouped). The same rules as
  // Content; a reference that cannot be followed gives an empty blob, which
  // fails to decode.
  struct Located {
    BlobSource* blob = nullptr;
    ContentPlace place;
  };
  [[nodiscard]] bool Locate(const std::string& path, Located& located);

  // Decodes what Locate found into file as DecodeCompressedFile does, for a
  // row of size bytes.
  [[nodiscard]] bool Decode(const std::string& path, uint32_t mode, const Located& located, uint32_t size,
                            io::AtomicFile& file, uint64_t& decodedBytes);

 private:
  sqlite3* db_;
  bool byRowid_;
  PathLookup rows_;
  PathLookup whole_;  // the whole value, where no handle opens it
  SqliteBlobSource streamed_;
  MemoryBlobSource memory_{nullptr, 0};
  StoredContent stored_;
  GroupReader groups_{db_};
};

}  // namespace norv::upgrader
