#pragma once

#include <sqlite3.h>

#include <string>

#include "format/package_facts.h"
#include "format/sqlite_handles.h"

namespace norv::upgrader {

// The database a thin delta stands for on this device: the installed
// state's rows (content empty: the device must already hold them, or the
// base check refuses the run) less every entry the delta names, plus the
// delta's rows with their content, its removed paths and its facts. Made in
// this process's memory when it fits within memoryLimit bytes (nothing of it
// reaches the disk then), otherwise in a private folder (mode 0700) beside
// the delta; either is gone with this object.
class MergedDatabase {
 public:
  // A tree of about 100,000 entries still merges in memory.
  static constexpr sqlite3_int64 kMemoryLimit = 16LL << 20;

  explicit MergedDatabase(sqlite3_int64 memoryLimit = kMemoryLimit) : memoryLimit_(memoryLimit) {}
  ~MergedDatabase();
  MergedDatabase(const MergedDatabase&) = delete;
  MergedDatabase& operator=(const MergedDatabase&) = delete;

  // Merges the thin delta open on thin (its file at thinPath, facts read
  // from it) with the installed state at statePath, and checks that the
  // result has the state digest the delta names as produced. False, with
  // why, when either cannot be read or the digests differ.
  [[nodiscard]] bool Merge(sqlite3* thin, const std::string& thinPath, const format::PackageFacts& facts,
                           const std::string& statePath, std::string& why);

  // The merged database, as SQLite's URI; open while this object lives.
  [[nodiscard]] const std::string& Uri() const { return uri_; }
  [[nodiscard]] bool InMemory() const { return inMemory_; }

 private:
  [[nodiscard]] bool MergeInto(sqlite3* thin, const std::string& thinPath, const format::PackageFacts& facts,
                               const std::string& statePath, std::string& why);
  [[nodiscard]] bool MakeFolderBeside(const std::string& thinPath, std::string& why);
  void Discard();

  sqlite3_int64 memoryLimit_;
  // In memory, the database lives while a connection to it is open.
  format::Connection holder_;
  bool inMemory_ = false;
  std::string uri_;
  std::string folder_;
  std::string path_;
};

}  // namespace norv::upgrader
