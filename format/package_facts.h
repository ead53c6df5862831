#pragma once

#include <sqlite3.h>

#include <string>

// The facts a marked database records about its package (the
// package_facts table, format/database_schema.h): read the same way by the
// host tools and by the validator.
namespace norv::format {

// A fact not recorded is empty.
struct PackageFacts {
  std::string producedState;  // the state digest of the database's rows
  std::string neededState;    // a delta's: the state of its base
  std::string compatible;     // the product it is built for
  std::string thin;           // kThinValue for a thin delta's changed rows alone

  [[nodiscard]] bool Thin() const;
};

// Reads the facts from the database open on db; a database without the
// table (or its value column) records none. Only a marked database's facts
// mean anything: the caller checks the mark. facts is written only on
// success; error says why not.
[[nodiscard]] bool ReadPackageFacts(sqlite3* db, PackageFacts& facts, std::string& error);

}  // namespace norv::format
