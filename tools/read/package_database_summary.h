#pragma once

#include <cstdint>
#include <string>

#include "format/sqlite_handles.h"

namespace norv::tools {

// What a package database holds, for fwpack inspect.
struct DatabaseSummary {
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t links = 0;
  uint64_t contentBytes = 0;  // the decoded sizes of the files
  bool delta = false;         // it has a delta_base table
};

// Opens the database whose bytes are size bytes at offset in the open file
// fd, read into memory, read-only, defensive and without a trusted schema.
// False with error set when they are no SQLite database.
[[nodiscard]] bool OpenDatabaseInMemory(int fd, uint64_t offset, uint64_t size, format::Connection& db,
                                        std::string& error);

// Counts the rows of the database whose bytes are size bytes at offset in
// the open file fd, read into memory and opened read-only. False with error
// set when they are no package database.
[[nodiscard]] bool SummarizeDatabase(int fd, uint64_t offset, uint64_t size, DatabaseSummary& summary,
                                     std::string& error);

}  // namespace norv::tools
