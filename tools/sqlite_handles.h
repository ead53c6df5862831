#pragma once

#include <sqlite3.h>

#include <memory>

namespace norv::tools {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

struct SqliteBlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};

// Owners of an SQLite connection, a prepared statement and an open blob.
// Statements and blobs must be released before their connection, so declare
// the connection first.
using UniqueSqlite = std::unique_ptr<sqlite3, SqliteCloser>;
using UniqueStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;
using UniqueBlob = std::unique_ptr<sqlite3_blob, SqliteBlobCloser>;

}  // namespace norv::tools
