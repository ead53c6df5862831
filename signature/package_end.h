#pragma once

#include <cstdint>

#include "package/upgrade_file.h"

namespace norv::signature {

// Where a parsed package ends: after its last verified inner file's payload.
// 0 for a reader that verified no inner file.
[[nodiscard]] inline uint64_t PackageEnd(const upgradeFile::UpgradeFile& package) {
  if (package.InnerFiles().empty()) {
    return 0;
  }
  return uint64_t{package.PayloadOffsets().back()} + package.InnerFiles().back()->FileSize();
}

}  // namespace norv::signature
