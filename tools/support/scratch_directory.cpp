#include "tools/support/scratch_directory.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "common/fdio.h"

namespace norv::tools {

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) {
    return;
  }
  // The registration goes last (with the members), once nothing is left
  // for an interrupt to remove.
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
  const auto makeFolder = [&pattern](std::string& made) {
    if (::mkdtemp(pattern.data()) == nullptr) {
      return false;
    }
    made = pattern;
    return true;
  };
  if (!InterruptCleanup::MakeRegistered(InterruptCleanup::Removal::kFolder, makeFolder, interrupt_)) {
    return false;
  }
  path_ = pattern;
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
