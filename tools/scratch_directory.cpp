#include "tools/scratch_directory.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "common/fdio.h"

namespace norv::tools {

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) {
    return;
  }
  interrupt_.reset();
  for (const std::string& file : files_) {
    ::unlink(file.c_str());
  }
  ::rmdir(path_.c_str());
}

bool ScratchDirectory::Create(const std::string& besidePath) {
  std::string name = besidePath;
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::string directory = norv::io::DirectoryOf(name);
  std::string pattern = (directory == "/" ? "" : directory) + "/." + base.substr(0, 200) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return false;
  }
  path_ = pattern;
  interrupt_ = std::make_unique<InterruptCleanup>(InterruptCleanup::Kind::kFolder, path_);
  return true;
}

std::string ScratchDirectory::File(const std::string& name) {
  std::string file = path_ + "/" + name;
  if (std::find(files_.begin(), files_.end(), file) == files_.end()) {
    files_.push_back(file);
  }
  return file;
}

}  // namespace norv::tools
