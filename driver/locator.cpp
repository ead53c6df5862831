#include "driver/locator.h"

#include <dirent.h>
#include <sys/stat.h>

#include "common/unique_dir.h"

namespace norv::upgrader {
namespace {

// The entry itself, not what a link names: the reader never follows a link,
// so a link is no candidate, and a FIFO or device is never opened.
bool IsRegularEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool FindUpgradeFile(const std::string& folder, std::string& foundPath) {
  return FindUpgradeFile(folder, foundPath, [](const std::string&, const upgradeFile::UpgradeFile&) { return true; });
}

bool FindUpgradeFile(const std::string& folder, std::string& foundPath, const CandidateCheck& acceptable) {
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
    if (!IsRegularEntry(candidate)) {
      continue;
    }
    upgradeFile::UpgradeFile reader(candidate);
    if (reader.ParseFile() && acceptable(candidate, reader)) {
      foundPath = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace norv::upgrader
