#pragma once

#include <sqlite3.h>

#include <string>

#include "format/package_facts.h"

namespace norv::upgrader {

// The database a thin delta stands for on this device: the installed
// state's rows (content empty: the device must already hold them, or the
// base check refuses the run) less every entry the delta names, plus the
// delta's rows with their content, its removed paths and its facts. Made in
// a private folder (mode 0700) beside the delta, removed with this object.
class MergedDatabase {
 public:
  MergedDatabase() = default;
  ~MergedDatabase();
  MergedDatabase(const MergedDatabase&) = delete;
  MergedDatabase& operator=(const MergedDatabase&) = delete;

  // Merges the thin delta open on thin (its file at thinPath, facts read
  // from it) with the installed state at statePath, and checks that the
  // result has the state digest the delta names as produced. False, with
  // why, when either cannot be read or the digests differ.
  [[nodiscard]] bool Merge(sqlite3* thin, const std::string& thinPath, const format::PackageFacts& facts,
                           const std::string& statePath, std::string& why);

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace norv::upgrader
