#pragma once

#include <dirent.h>

#include <memory>

namespace norv::io {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Owner of a directory listing; closedir on destruction.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace norv::io
