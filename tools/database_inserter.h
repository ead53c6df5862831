#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "format/sqlite_handles.h"
#include "tools/compressed_content.h"

namespace norv::tools {

// Adds rows to a new package database inside one transaction. Every
// operation returns false with Error() set on failure.
class DatabaseInserter {
 public:
  // Opens the empty database file at path and writes the schema.
  [[nodiscard]] bool Open(const std::string& path);

  [[nodiscard]] bool AddDirectory(const std::string& devicePath, int perm);
  [[nodiscard]] bool AddLink(const std::string& devicePath, const std::string& target);
  // Small content is bound as it is (empty content as an empty blob). Content that went to a temporary file
  // is bound as a zero-filled blob of its length and then copied into the
  // row piece by piece, so SQLite never holds it whole either. hostPath
  // names the file in errors about its content.
  [[nodiscard]] bool AddFile(const std::string& hostPath, const std::string& devicePath, int perm,
                             const std::string& sha1, uint64_t size, CompressedContent& content);

  // Makes the database a delta: the base table with the base's SHA-256.
  [[nodiscard]] bool MarkDelta(const std::string& baseSha256);

  // Commits the transaction and closes the connection.
  [[nodiscard]] bool Finish();

  [[nodiscard]] const std::string& Error() const { return error_; }

 private:
  [[nodiscard]] bool Exec(const char* sql);
  [[nodiscard]] bool Prepare(const char* sql, format::Statement& statement);
  [[nodiscard]] bool StepInsert(sqlite3_stmt* statement, const std::string& devicePath);
  [[nodiscard]] bool BindFailed(sqlite3_stmt* statement, const std::string& devicePath);
  [[nodiscard]] bool CopySpilled(const std::string& hostPath, const std::string& devicePath,
                                 CompressedContent& content);

  std::string error_;
  // The connection comes before its statements, so they are finalized first.
  format::Connection db_;
  format::Statement insertDirectory_;
  format::Statement insertFile_;
  format::Statement insertLink_;
};

}  // namespace norv::tools
