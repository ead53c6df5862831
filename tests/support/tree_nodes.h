#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/test_files.h"

namespace norv::test {

// One entry of a tree, by device path: 'd' directory, 'f' regular file,
// 'l' symbolic link; when staged on the device also 'r' (remove the path).
struct Node {
  char kind;
  std::string path;
  mode_t mode;
  std::string data;  // 'f': content; 'l': target
};

// Makes each of nodes under root, which stands for "/" (root and missing
// parents are made too). Modes are set exactly, whatever the umask. False
// at the first node that cannot be made, with failed naming it and why.
[[nodiscard]] inline bool MakeNodes(const std::string& root, const std::vector<Node>& nodes, std::string& failed) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  for (const Node& node : nodes) {
    const std::string path = root + node.path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    bool made = false;
    if (node.kind == 'd') {
      made = (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) && ::chmod(path.c_str(), node.mode) == 0;
    } else if (node.kind == 'f') {
      made = WriteWholeFile(path, node.data, node.mode);
    } else if (node.kind == 'l') {
      made = ::symlink(node.data.c_str(), path.c_str()) == 0;
    }
    if (!made) {
      failed = path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace norv::test
