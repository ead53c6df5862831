/*
 * Maps each device and inode pair to the first path offered for it, so later links can name that
 * path.
 */
#include "tools/build/hard_link_groups.h"

namespace norv::tools {

bool HardLinkGroups::SeenBefore(const struct stat& st, const std::string& devicePath, std::string& first) {
  if (st.st_nlink < 2) {
    return false;
  }
  auto [found, inserted] = firstPaths_.try_emplace({st.st_dev, st.st_ino}, devicePath);
  if (inserted) {
    return false;
  }
  first = found->second;
  return true;
}

}  // namespace norv::tools
