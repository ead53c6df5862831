#pragma once

#include <sqlite3.h>

#include <string>

#include "tools/build/delta_base.h"
#include "tools/support/scratch_directory.h"

namespace norv::tools {

// A command-line argument that names a package database or a package (whose
// inner file 4 is its database; a signed package too). A package is
// verified as the device does and its database extracted into a scratch
// folder beside scratchBeside, removed with this object.
class DatabaseArgument {
 public:
  // False with error set when path is neither an SQLite file nor a valid
  // package with a database; whether the database is readable is for its
  // reader to find.
  [[nodiscard]] bool Open(const std::string& path, const std::string& scratchBeside, std::string& error);

  [[nodiscard]] const std::string& DatabasePath() const { return database_; }
  [[nodiscard]] bool FromPackage() const { return fromPackage_; }
  // An error of a reader of DatabasePath() with the extracted file's name
  // replaced by the argument's ("PKG (inner file 4)").
  [[nodiscard]] std::string Explain(const std::string& error) const;

 private:
  ScratchDirectory scratch_;
  std::string argument_;
  std::string database_;
  bool fromPackage_ = false;
};

// Reads a delta's base, a package database or a package, into base; a
// package's database is extracted beside scratchBeside into argument, which
// the caller keeps for as long as the build reads the base. False with a
// one-line error when it is not a readable package database.
[[nodiscard]] bool LoadDeltaBase(const std::string& path, const std::string& scratchBeside, DatabaseArgument& argument,
                                 DeltaBase& base, std::string& error);

// "Database: full (every file carries its content)" or "Database: delta,
// base SHA-256 HEX" for the database at databasePath. False with error set
// when it is not a readable package database.
[[nodiscard]] bool DescribeDatabaseKind(const std::string& databasePath, std::string& line, std::string& error);
// The same for an open database; name names it in errors.
[[nodiscard]] bool DescribeDatabaseKind(sqlite3* db, const std::string& name, std::string& line, std::string& error);

// "State: HEX" (its state digest), for a delta "Needs state: HEX" (what it
// records of its base), and "Product: NAME" (or "none"), on three or four
// lines without the last line end.
[[nodiscard]] bool DescribeDatabaseState(sqlite3* db, const std::string& name, std::string& lines, std::string& error);

// True when the file at path starts with SQLite's file header.
[[nodiscard]] bool LooksLikeSqliteFile(const std::string& path);

}  // namespace norv::tools
