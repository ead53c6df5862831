#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

#include "format/digest_context.h"

namespace norv::format {

// An incremental digest of one libcrypto algorithm through the EVP
// interface, giving the lowercase hexadecimal text form the database and
// its readers use.
class HexDigest {
 public:
  explicit HexDigest(const EVP_MD* algorithm) : algorithm_(algorithm) {}

  // Begins a digest, also afresh after an earlier one.
  [[nodiscard]] bool Start();
  [[nodiscard]] bool Update(const void* data, size_t count);
  // Writes the digest as lowercase hexadecimal characters; hex is untouched
  // on failure. The digest must be started again before further use.
  [[nodiscard]] bool Finish(std::string& hex);

 private:
  const EVP_MD* algorithm_;
  DigestContext context_;
};

}  // namespace norv::format
