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

  // Makes copy go on from what was fed so far (a digest of the bytes so
  // far and one of more bytes, from one reading); false when it cannot.
  [[nodiscard]] bool CopyTo(Sha256& copy) const;

 private:
  MdContext context_;
  bool ok_ = false;
};

}  // namespace norv::signature
