#include "tools/support/output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fdio.h"
#include "common/safe_path.h"
#include "common/unique_fd.h"

namespace norv::tools {

bool CheckOutputPath(const std::string& output, std::string& error) {
  const std::string prefix = "cannot write " + output + ": ";
  if (output.empty() || output.back() == '/') {
    error = prefix + "it names a directory";
    return false;
  }
  io::UniqueFd parent;
  std::string leaf;
  if (!io::OpenParentDirectory(output, parent, leaf)) {
    error = prefix + "folder " + io::DirectoryOf(output) + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    error = prefix + "it is a directory";
    return false;
  }
  // The temporaries and the rename need write and search access to the folder.
  if (::faccessat(parent.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    error = prefix + "folder " + io::DirectoryOf(output) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv::tools
