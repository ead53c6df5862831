#include "driver/locator.h"

#include <vector>

namespace norv::upgrader {

bool FindUpgradeFile(const std::string& folder, std::string& foundPath) {
  io::UniqueFd package;
  return FindUpgradeFile(
      folder, foundPath, package, [](const std::string&, int, const upgradeFile::UpgradeFile&) { return true; },
      [](const std::string&, const std::string&) {});
}

bool FindUpgradeFile(const std::string& folder, std::string& foundPath, io::UniqueFd& package,
                     const CandidateCheck& acceptable, const RefusedCandidate& refused, Device& device) {
  std::vector<std::string> names;
  if (!device.ListFolder(folder, names)) {
    return false;
  }
  const std::string prefix = folder + "/";
  for (const std::string& name : names) {
    if (name.compare(0, 2, "ud") != 0) {
      continue;
    }
    const std::string candidate = prefix + name;
    io::UniqueFd opened;
    std::string reason;
    switch (device.OpenUpload(candidate, opened, reason)) {
      case UploadEntry::kOpened:
        break;
      case UploadEntry::kRefused:
        refused(candidate, reason);
        continue;
      case UploadEntry::kSkipped:
        continue;
    }
    upgradeFile::UpgradeFile reader(candidate, opened.Get());
    if (reader.ParseFile() && acceptable(candidate, opened.Get(), reader)) {
      foundPath = candidate;
      package = std::move(opened);
      return true;
    }
  }
  return false;
}

}  // namespace norv::upgrader
