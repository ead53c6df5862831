/*
 * Turns a command-line path into an SQLite file that the readers can open, whether it names a
 * database or a package that holds one. Open decides by the file's first bytes and, for a package,
 * extracts inner file 4 and keeps the copy's path in database_. Explain puts the user's own
 * argument back into errors about that copy, as LoadDeltaBase does for --base. The Describe
 * functions work on any database and write their text only on success.
 */
#include "tools/cli/database_argument.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/fdio.h"
#include "package/upgrade_file.h"
#include "tools/cli/cli_support.h"
#include "tools/read/package_database_reader.h"

namespace norv::tools {
namespace {

// Counted from 0, so a package needs at least five inner files to have it.
constexpr uint32_t kDatabaseIndex = 4;
constexpr char kSqliteHeader[] = "SQLite format 3";  // with its NUL: the first 16 bytes

}  // namespace

bool LooksLikeSqliteFile(const std::string& path) {
  norv::io::UniqueFd fd = norv::io::Open(path, O_RDONLY | O_NOCTTY);
  char header[sizeof kSqliteHeader] = {};
  // A file shorter than 16 bytes gives a short read and so false. A file that cannot be opened
  // gives false too, so the caller has to tell that case apart itself.
  return fd.Valid() && norv::io::ReadFull(fd.Get(), header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, kSqliteHeader, sizeof header) == 0;
}

bool DatabaseArgument::Open(const std::string& path, const std::string& scratchBeside, std::string& error) {
  // Opened only to report a missing or unreadable path by its errno; the header test below would
  // return false for it without a reason.
  norv::io::UniqueFd fd = norv::io::Open(path, O_RDONLY | O_NOCTTY);
  if (!fd.Valid()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  fd.Reset();
  argument_ = path;
  if (LooksLikeSqliteFile(path)) {
    database_ = path;
    fromPackage_ = false;
    return true;
  }
  upgradeFile::UpgradeFile package(path);
  bool parsed = false;
  {
    QuietStdout quiet(true);
    parsed = package.ParseFile();
  }
  if (!parsed) {
    error = path + ": neither a package database nor a valid package: " + package.ErrorMessage();
    return false;
  }
  // With four inner files the indexes end at 3, so this must be checked before ExtractFile is
  // given index 4.
  if (package.InnerFiles().size() <= kDatabaseIndex) {
    error = path + ": the package has no inner file 4, the package database";
    return false;
  }
  if (!scratch_.Create(scratchBeside)) {
    error = "cannot create a temporary folder beside " + scratchBeside + ": " + std::strerror(errno);
    return false;
  }
  const std::string database = scratch_.File("filesystem.db");
  bool extracted = false;
  {
    QuietStdout quiet(true);
    extracted = package.ExtractFile(kDatabaseIndex, database, 0600);
  }
  if (!extracted) {
    error = path + ": cannot extract its database: " + package.ErrorMessage();
    return false;
  }
  // Set only once the extraction has succeeded. After a failed first Open fromPackage_ is still
  // false, so Explain returns the error as it is.
  database_ = database;
  fromPackage_ = true;
  return true;
}

std::string DatabaseArgument::Explain(const std::string& error) const {
  // Only a leading path is replaced: for the argument new.pkg, "SCRATCH/filesystem.db: no table"
  // becomes "new.pkg (inner file 4): no table".
  if (!fromPackage_ || error.compare(0, database_.size(), database_) != 0) {
    return error;
  }
  return argument_ + " (inner file 4)" + error.substr(database_.size());
}

bool LoadDeltaBase(const std::string& path, const std::string& scratchBeside, DatabaseArgument& argument,
                   DeltaBase& base, std::string& error) {
  std::string why;
  if (!argument.Open(path, scratchBeside, why) || !base.Load(argument.DatabasePath(), why)) {
    error = "--base " + argument.Explain(why);
    return false;
  }
  return true;
}

bool DescribeDatabaseKind(const std::string& databasePath, std::string& line, std::string& error) {
  format::Connection db;
  return OpenReadOnlyDatabase(databasePath, db, error) && DescribeDatabaseKind(db.get(), databasePath, line, error);
}

bool DescribeDatabaseKind(sqlite3* db, const std::string& name, std::string& line, std::string& error) {
  bool isDelta = false;
  std::string base;
  if (!ReadDeltaBase(db, name, isDelta, base, error)) {
    return false;
  }
  line = isDelta ? "Database: delta, base SHA-256 " + base : "Database: full (every file carries its content)";
  return true;
}

bool DescribeDatabaseState(sqlite3* db, const std::string& name, std::string& lines, std::string& error) {
  bool isDelta = false;
  std::string base;
  DatabaseFacts facts;
  if (!ReadDeltaBase(db, name, isDelta, base, error) || !ReadDatabaseFacts(db, name, facts, error)) {
    return false;
  }
  // A thin database lacks the rows of unchanged files, so the state it records is shown. Otherwise
  // facts.state is shown, and the recorded one is added only when it is there and differs.
  std::string line = "State: " + (facts.thin ? facts.recordedState : facts.state);
  if (facts.thin) {
    line += " (thin: its rows are only what changed since its base)";
  } else if (!facts.recordedState.empty() && facts.recordedState != facts.state) {
    line += " (but the database records " + facts.recordedState + ")";
  }
  // A delta thus gives four lines, a full database only State and Product.
  if (isDelta) {
    line += "\nNeeds state: " + (facts.neededState.empty() ? std::string("not recorded") : facts.neededState);
    line += "\nRemoves: " + std::to_string(facts.removed) + " paths of the base";
  }
  line += "\nProduct: " + (facts.compatible.empty() ? std::string("none") : facts.compatible);
  lines = std::move(line);
  return true;
}

}  // namespace norv::tools
