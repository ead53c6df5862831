#pragma once

#include <cstddef>
#include <cstdint>

#include "signature/crypto_handles.h"

namespace norv::signature {

inline constexpr size_t kSha256Size = 32;

// A SHA-256 computed as the bytes stream past. Update after a failure, or
// after Finish, changes nothing and Finish then fails.
class Sha256 {
 public:
  Sha256();

  void Update(const void* data, size_t count);

  // The digest of everything fed; false when libcrypto failed at any step.
  [[nodiscard]] bool Finish(uint8_t (&digest)[kSha256Size]);

 private:
  MdContext context_;
  bool ok_ = false;
};

}  // namespace norv::signature
