#pragma once

#include <sqlite3.h>

#include <string>

namespace norv::upgrader {

// What a device keeps of its last successful run (format::kInstalledStateFile):
// the rows of the database it carried out, every content empty, so that a
// thin delta, which holds only what changed, can be merged with them. Its
// identity is its state digest, the same as that of the database it was
// taken from.

// The state digest of the installed state at path. False, with why, when
// there is none or it cannot be read as a package database.
[[nodiscard]] bool ReadInstalledStateDigest(const std::string& path, std::string& digest, std::string& why);

// Replaces the installed state at path with the rows of the database open on
// source, which SQLite's sourceUri also names (ours: it carries our mark, so its
// recorded columns and tables count): written to a temporary beside path,
// mode 0600, synced, renamed over it and the folder synced, so that a cut
// leaves the old state or the new one, never a part. A missing folder is
// made, mode 0755. False, with why, when it cannot be written; path is then
// as it was.
[[nodiscard]] bool KeepInstalledState(sqlite3* source, bool ours, const std::string& sourceUri, const std::string& path,
                                      std::string& why);

}  // namespace norv::upgrader
