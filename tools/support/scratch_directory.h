#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/support/interrupt_cleanup.h"

namespace norv::tools {

// A private folder beside a path, for intermediate files that must carry a
// chosen name. Removed, with the files named through File, on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory() = default;
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // Creates ".<name of besidePath>.<random>" in besidePath's directory.
  // False with errno set on failure.
  [[nodiscard]] bool Create(const std::string& besidePath);

  // The path of name inside the folder; that file is removed with it.
  [[nodiscard]] std::string File(const std::string& name);

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
  std::unique_ptr<InterruptCleanup> interrupt_;  // removes the folder on Ctrl-C
};

}  // namespace norv::tools
