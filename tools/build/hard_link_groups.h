#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>

namespace norv::tools {

// Finds the regular files of a tree that share an inode. The first path of
// each inode (in walk order) is stored with its content; every later one
// names it.
class HardLinkGroups {
 public:
  // For a file with more than one link: true with first set to the device
  // path of the inode's first file when one was seen before; otherwise
  // remembers devicePath as that first file and returns false.
  [[nodiscard]] bool SeenBefore(const struct stat& st, const std::string& devicePath, std::string& first);

 private:
  std::map<std::pair<dev_t, ino_t>, std::string> firstPaths_;
};

}  // namespace norv::tools
