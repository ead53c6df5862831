#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace norv::tools {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Incremental SHA-1 through libcrypto's EVP interface.
class Sha1Digest {
 public:
  [[nodiscard]] bool Start();
  [[nodiscard]] bool Update(const void* data, size_t count);
  // Writes the digest as 40 lowercase hexadecimal characters. The digest
  // must be started again before further use.
  [[nodiscard]] bool Finish(std::string& hex);

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx_;
};

}  // namespace norv::tools
