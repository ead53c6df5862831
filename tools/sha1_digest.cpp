/*
 * Computes a SHA-1 digest in pieces: Start, any number of Update calls, then Finish. Update and
 * Finish fail if no context exists yet.
 */
#include "tools/sha1_digest.h"

namespace norv::tools {

bool Sha1Digest::Start() {
  // The context is kept after Finish, so a later Start reuses it.
  if (!ctx_) {
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_) {
      return false;
    }
  }
  return EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) == 1;
}

bool Sha1Digest::Update(const void* data, size_t count) {
  return ctx_ && EVP_DigestUpdate(ctx_.get(), data, count) == 1;
}

bool Sha1Digest::Finish(std::string& hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    return false;
  }
  static const char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3f becomes "3f".
    text.push_back(kHexDigits[digest[i] >> 4]);
    text.push_back(kHexDigits[digest[i] & 0x0f]);
  }
  hex = std::move(text);
  return true;
}

}  // namespace norv::tools
