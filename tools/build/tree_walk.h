#pragma once

#include <sys/stat.h>

#include <string>

namespace norv::tools {

// One entry below the root: where it is on the host, what its path is on
// the device, and its lstat.
struct TreeEntry {
  std::string hostPath;
  std::string devicePath;
  struct stat st {};
};

// Told about each entry the walk finds. A false result ends the walk; the
// visitor keeps its own reason.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Asked first about every entry: true leaves it out unexamined, and a
  // folder with all it holds.
  [[nodiscard]] virtual bool LeftOut(const std::string& devicePath) = 0;
  [[nodiscard]] virtual bool Directory(const TreeEntry& entry) = 0;
  [[nodiscard]] virtual bool File(const TreeEntry& entry) = 0;
  // target is the link's text, read without following it.
  [[nodiscard]] virtual bool Link(const TreeEntry& entry, const std::string& target) = 0;
  // A device file, FIFO or socket; kind says which.
  virtual void Skipped(const TreeEntry& entry, const char* kind) = 0;
};

// Walks everything below root, which is "/" on the device and is not itself
// visited: a directory before its contents, the names of a directory in
// bytewise order, so that the result does not depend on the file system's
// order. Links are never followed, except that root itself may be a link to
// the tree. False with error set when a directory cannot be listed or an
// entry examined; false with error untouched when the visitor refused.
[[nodiscard]] bool WalkTree(const std::string& root, TreeVisitor& visitor, std::string& error);

}  // namespace norv::tools
