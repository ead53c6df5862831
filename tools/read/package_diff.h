#pragma once

#include <cstdint>
#include <map>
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

// Reads every row of the database at path (blobs by length only). False
// with error set when it is not a readable package database.
[[nodiscard]] bool ReadDiffTree(const std::string& path, DiffTree& tree, std::string& error);

struct DiffReport {
  std::vector<std::string> lines;  // one per entry, by path
  std::string summary;
};

// The changes from old to new, one line each, and the summary line.
[[nodiscard]] DiffReport DiffTrees(const DiffTree& oldTree, const DiffTree& newTree);

}  // namespace norv::tools
