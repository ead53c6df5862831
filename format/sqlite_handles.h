#pragma once

#include <sqlite3.h>

#include <memory>

// Owners of an SQLite connection, a prepared statement and an open blob.
namespace norv::format {

struct ConnectionClose {
  // close_v2: a statement or blob still open keeps the connection only until
  // it goes, instead of leaking it.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

struct BlobClose {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};

// Declare a connection before its statements and blobs, so that they are
// released first.
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;
using Blob = std::unique_ptr<sqlite3_blob, BlobClose>;

}  // namespace norv::format
