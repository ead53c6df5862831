#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace norv::upgrader {

// Why an entry in the device's own records is left alone.
inline constexpr char kDeviceRecordsRefusal[] = "the device keeps its own records there, which no database may change";

// One look at every path the database names, before anything is validated:
// dirs, files and links (and each link's target), and, with withRecords (a
// database of our format), the xattrs and hardlinks tables when they exist. The tables must already be known to be
// plain tables (RequirePlainTables).
//
// It refuses a database that no run could carry out as written, so that no
// run starts a repair that a later run would undo or could never finish:
//   - a path that is not text (a NULL reads as empty text and simply never
//     matches, so it is let through), or that is not absolute and normal
//     ("//", "/./", "/../" or a trailing "/" would hide what it lies under);
//   - a path of PATH_MAX bytes or more, a component longer than NAME_MAX,
//     or a NUL byte: the system cannot hold it; for a link's target the
//     same, and an empty target;
//   - a path beneath a path that is a links row: the first run would make
//     the link and the next would write through it, somewhere the database
//     never names.
// Then false, with why naming the first such row; a refusal is also logged
// at LOG_ERR and written to standard output. False with SQLite's text in
// why when the database cannot be read.
//
// Otherwise true, with deviceRecords holding each path of a row that would
// touch the device's own records (format::kDeviceRecordsFolder): the folder
// itself or anything in it, a links row above it, and a hardlinks row whose
// file is there. Those entries are to be left alone and stay pending.
//
// Memory stays bounded by one row and the list above, whatever the size of
// the tables; each row costs one index lookup per component not already
// known from the row before.
[[nodiscard]] bool PreflightDatabase(sqlite3* db, bool withRecords, std::vector<std::string>& deviceRecords,
                                     std::string& why);

// The same look at a delta's removed paths (format version 2; the table
// must exist and be plain): each must be stored as text and be an absolute,
// normal path the system can hold, other than "/", and none may also be a
// dirs, files or links row. Otherwise false, refused as above. True with
// each removed path in the device's own records added to deviceRecords.
[[nodiscard]] bool PreflightRemoved(sqlite3* db, std::vector<std::string>& deviceRecords, std::string& why);

}  // namespace norv::upgrader
