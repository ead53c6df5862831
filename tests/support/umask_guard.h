#pragma once

#include <sys/stat.h>

namespace norv::test {

// Sets the file-mode creation mask for the life of the object.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

  // The mask that was in force before this one.
  [[nodiscard]] mode_t Previous() const { return previous_; }

 private:
  mode_t previous_;
};

}  // namespace norv::test
