#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// What a delta's database holds beyond its own rows, worked out against its
// base, which the connection has attached as "base" (kBaseSchemaName).
namespace norv::tools {

inline constexpr char kBaseSchemaName[] = "base";

// Adds the removed table (format/database_schema.h) when the base's dirs,
// files or links name paths that no row of the database names, the
// device's own records excepted; count is how many. Nothing is added when
// there are none.
[[nodiscard]] bool AddRemovedRows(sqlite3* db, uint64_t& count, std::string& error);

// A thin delta: deletes every row of each entry that the base holds alike
// (its dirs, files or links row, and all its xattrs and hardlinks rows), so
// that only entries added or changed are left. The base must have the
// recorded columns and tables, as fwpack writes them. entries is how many
// dirs, files and links rows are left.
[[nodiscard]] bool KeepChangedRows(sqlite3* db, uint64_t& entries, std::string& error);

}  // namespace norv::tools
