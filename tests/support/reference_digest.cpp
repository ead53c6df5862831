/*
 * Hashes data with a single OpenSSL EVP call, the algorithm being passed in, and returns raw bytes
 * or hexadecimal. Failure travels as an empty string, which no finished digest can be, until the
 * hexadecimal form turns it into visible text.
 */
#include "tests/support/reference_digest.h"

#include <openssl/evp.h>

#include "tests/support/test_files.h"

namespace norv::test {
namespace {

// Empty when OpenSSL fails.
std::string Digest(const EVP_MD* type, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr) != 1) {
    return std::string();
  }
  // The length is given explicitly because a digest may contain zero bytes; MD5 fills only 16 of
  // the buffer's bytes.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string DigestHex(const EVP_MD* type, const std::string& data) {
  const std::string digest = Digest(type, data);
  return digest.empty() ? "<digest failed>"
                        : HexOf(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

}  // namespace

std::string ReferenceMd5(const std::string& data) { return Digest(EVP_md5(), data); }
std::string Md5Hex(const std::string& data) { return DigestHex(EVP_md5(), data); }
std::string Sha1Hex(const std::string& data) { return DigestHex(EVP_sha1(), data); }
std::string Sha256Hex(const std::string& data) { return DigestHex(EVP_sha256(), data); }

}  // namespace norv::test
