#pragma once

#include <sqlite3.h>

#include <string>

namespace norv::upgrader {

// Whose format a package database is, by the mark in its header
// (format/database_schema.h). Only a database of ours is read for the
// recorded owners, modes, attributes, hard links and a delta's base; a plain
// one is read for the three tables' basic columns alone, and whatever else
// it holds is ignored.
enum class DatabaseFormat { kPlain, kOurs };

// Reads the mark. False, with why, when the header cannot be read or the
// database carries our mark with a version this validator does not read (a
// newer builder's records would be ignored or misread); format is then
// untouched.
[[nodiscard]] bool ReadDatabaseFormat(sqlite3* db, DatabaseFormat& format, std::string& why);
// As above, also giving the version of a marked database (0 for a plain one).
[[nodiscard]] bool ReadDatabaseFormat(sqlite3* db, DatabaseFormat& format, int& version, std::string& why);

}  // namespace norv::upgrader
