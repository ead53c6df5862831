#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What an upgrade from one package database to another changes on a device
// that matches the first: the rows that the second adds or changes, and the
// rows of the first it no longer lists.
namespace norv::tools {

// One row of dirs ('d'), files ('f') or links ('l').
// A file whose content is stored once for many rows.
inline constexpr int64_t kStoredElsewhere = -1;

struct DiffEntry {
  char kind = 'f';
  int64_t perm = 0;
  std::string sha1;       // files
  int64_t size = 0;       // files: decoded bytes
  int64_t stored = 0;     // files: bytes of the content blob; kStoredElsewhere when another row or a group holds it
  std::string target;     // links
  bool hasOwner = false;  // uid and gid recorded
  int64_t uid = 0;
  int64_t gid = 0;
  bool hasMode = false;  // the twelve mode bits recorded
  int64_t mode = 0;
};
using DiffTree = std::map<std::string, DiffEntry>;

// What a delta adds to its rows: the paths of its base that the validator
// removes, and whether its rows are only those that changed (thin).
struct DiffDelta {
  bool thin = false;
  std::set<std::string> removed;
};

// Reads every row of the database at path (blobs by length only), and with
// delta given its removed paths and whether it is thin (a marked database
// of version 2 only). False with error set when it is not a readable
// package database.
[[nodiscard]] bool ReadDiffTree(const std::string& path, DiffTree& tree, std::string& error,
                                DiffDelta* delta = nullptr);

// The tree a thin delta's rows stand for on a device that matches oldTree:
// its own rows, and those of oldTree whose path it neither lists nor removes.
void MergeThinRows(const DiffTree& oldTree, const DiffDelta& delta, DiffTree& thinRows);

struct DiffReport {
  std::vector<std::string> lines;  // one per entry, by path
  std::string summary;
};

// The changes from old to new, one line each, and the summary line. The
// rows of old that new lacks are removed when removed names them, else
// kept on the device.
[[nodiscard]] DiffReport DiffTrees(const DiffTree& oldTree, const DiffTree& newTree,
                                   const std::set<std::string>& removed = {});

}  // namespace norv::tools
