#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "validator/path_lookup.h"

namespace norv::upgrader {

// Where a files row's content is kept in a marked database of version 2
// that stores content once for many rows (format/database_schema.h): the
// blob of another row, or a place in a content group. Every other database
// keeps each row's content in its own blob.
struct ContentPlace {
  std::string source;  // the files row whose blob holds it, unless grouped
  bool grouped = false;
  sqlite3_int64 group = 0;
  uint64_t offset = 0;
  // A reference to a row that refers on (or to itself): never followed, so
  // the file cannot be written.
  bool unavailable = false;
};

class StoredContent {
 public:
  // Finds which of the tables db has, when enabled (else none is read).
  // False with why when one of their names is not a plain table.
  [[nodiscard]] bool Open(sqlite3* db, bool enabled, std::string& why);

  // False when the database failed; place is written only on success.
  [[nodiscard]] bool Locate(const std::string& path, ContentPlace& place);

 private:
  std::unique_ptr<PathLookup> shared_;   // null when the table is absent
  std::unique_ptr<PathLookup> grouped_;  // likewise
};

}  // namespace norv::upgrader
