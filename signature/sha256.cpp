/*
 * Wraps a libcrypto SHA-256 context whose ok_ flag carries the first failure through to Finish, so
 * Update needs no result of its own.
 */
#include "signature/sha256.h"

namespace norv::signature {

Sha256::Sha256()
    : context_(EVP_MD_CTX_new()),
      ok_(context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1) {}

void Sha256::Update(const void* data, size_t count) {
  if (ok_ && count > 0) {
    ok_ = EVP_DigestUpdate(context_.get(), data, count) == 1;
  }
}

bool Sha256::Finish(uint8_t (&digest)[kSha256Size]) {
  unsigned int size = 0;
  const bool ok = ok_ && EVP_DigestFinal_ex(context_.get(), digest, &size) == 1 && size == kSha256Size;
  ok_ = false;
  return ok;
}

bool Sha256::CopyTo(Sha256& copy) const {
  // A failed copy also clears copy.ok_, so its Finish fails rather than give a digest of other
  // bytes.
  copy.ok_ = ok_ && copy.context_ != nullptr && EVP_MD_CTX_copy_ex(copy.context_.get(), context_.get()) == 1;
  return copy.ok_;
}

}  // namespace norv::signature
