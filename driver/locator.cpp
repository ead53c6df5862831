#include "driver/locator.h"

#include <dirent.h>

#include "common/fsutils.h"
#include "common/unique_dir.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {

bool FindUpgradeFile(const std::string& folder, std::string& foundPath) {
  io::UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) {
    return false;
  }
  const std::string prefix = folder + "/";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, 2, "ud") != 0) {
      continue;
    }
    const std::string candidate = prefix + name;
    if (!utils::FileExists(candidate)) {
      continue;
    }
    upgradeFile::UpgradeFile reader(candidate);
    if (reader.ParseFile()) {
      foundPath = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace norv::upgrader
