#pragma once

#include <cstddef>
#include <string>

#include "format/digest_context.h"

namespace norv::format {

// Incremental SHA-1 through libcrypto's EVP interface, giving the text form
// the sha1sum column holds.
class Sha1Digest {
 public:
  // Begins a digest, also afresh after an earlier one.
  [[nodiscard]] bool Start();
  [[nodiscard]] bool Update(const void* data, size_t count);
  // Writes the digest as 40 lowercase hexadecimal characters; hex is
  // untouched on failure. The digest must be started again before further
  // use.
  [[nodiscard]] bool Finish(std::string& hex);

 private:
  DigestContext context_;
};

}  // namespace norv::format
