#pragma once

#include <openssl/evp.h>

#include <memory>

namespace norv::format {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Owner of a libcrypto digest context.
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

}  // namespace norv::format
