/*
 * Computes one digest at a time: Start, any number of Update calls, then Finish. The first Start
 * allocates the context and later ones reuse it.
 */
#include "format/hex_digest.h"

#include "common/hex_text.h"

namespace norv::format {

bool HexDigest::Start() {
  if (!context_) {
    context_.reset(EVP_MD_CTX_new());
    if (!context_) {
      return false;
    }
  }
  return algorithm_ != nullptr && EVP_DigestInit_ex(context_.get(), algorithm_, nullptr) == 1;
}

bool HexDigest::Update(const void* data, size_t count) {
  return context_ && EVP_DigestUpdate(context_.get(), data, count) == 1;
}

bool HexDigest::Finish(std::string& hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
    return false;
  }
  // length is the algorithm's own size, not the buffer's: SHA-1 gives 20 bytes, so 40 characters.
  hex = io::LowercaseHex(digest, length);
  return true;
}

}  // namespace norv::format
