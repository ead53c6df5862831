#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

// Small file-system readers shared by the test suites.
namespace norv::test {

// Names in a folder, sorted, without "." and "..". Empty when the folder
// cannot be listed.
inline std::vector<std::string> ListFolder(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace norv::test
