#pragma once

#include <sqlite3.h>

#include <string>

// The identity of the root file system state a package database describes:
// a SHA-256 over its content-free rows, canonically encoded
// (docs/database.md, "The state digest"). The host computes it for any
// package and a device for the database it installed; equal digests mean
// the same directories, files, links, bits, owners, attributes and hard
// links, whatever the content's compression or the rows' order.
namespace norv::format {

// The digest of the database open on db, as 64 lowercase hexadecimal
// digits. Only the tables and columns a validator reads count, the
// recorded metadata only in a marked database; the content blob, the
// package's own facts and every other table never do. Rows are read by one
// sorted query per table, so memory stays bounded whatever the database's
// size. dirs, files and links must be plain tables, as must xattrs and
// hardlinks when a marked database has them. hex is written only on
// success; error says why not.
[[nodiscard]] bool ComputeStateDigest(sqlite3* db, std::string& hex, std::string& error);

}  // namespace norv::format
