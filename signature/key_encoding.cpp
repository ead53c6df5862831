/*
 * Turns PEM text into a public key and a public key into one agreed DER form. Reading first checks
 * the text around the block, because a PEM reader by itself skips bytes before a block and ignores
 * those after it; only then does DecodeBlock hand the block to libcrypto. Writing rebuilds EC keys
 * through NamedCurveKey, since the same point can be stored compressed or with spelled-out curve
 * parameters, which would give different bytes and so different identifiers.
 */
#include "signature/key_encoding.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace norv::signature {
namespace {

constexpr char kBegin[] = "-----BEGIN ";
constexpr char kKeyBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kKeyEnd[] = "-----END PUBLIC KEY-----";
constexpr char kWhiteSpace[] = " \t\r\n";
constexpr size_t kP256CoordinateSize = 32;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Counts blocks of any label, not just public keys: a certificate followed by a public key gives
// 2, which the caller refuses.
size_t CountBlocks(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    ++count;
  }
  return count;
}

// The block's DER, from libcrypto's PEM reader, which must find no headers.
bool DecodeBlock(const std::string& block, Pkey& key) {
  // The memory BIO reads block in place without copying it, so block must outlive bio.
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    return false;
  }
  // libcrypto allocated these three buffers and the caller must free them. They get owners before
  // the checks below so that each early return releases them.
  const std::unique_ptr<void, OpensslFree> ownName(name);
  const std::unique_ptr<void, OpensslFree> ownHeader(header);
  const std::unique_ptr<void, OpensslFree> ownData(data);
  if (std::string(name) != "PUBLIC KEY" || header[0] != '\0' || length <= 0) {
    return false;
  }
  const unsigned char* p = data;
  Pkey parsed(d2i_PUBKEY(nullptr, &p, length));
  // d2i_PUBKEY moves p past what it parsed. If p stops short of the end, extra bytes follow the
  // key inside the block, and the key is refused.
  if (!parsed || p != data + length) {
    return false;
  }
  key = std::move(parsed);
  return true;
}

// libcrypto allocates the number when bn starts as null; value then owns it.
bool GetBn(EVP_PKEY* key, const char* name, Bn& value) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    return false;
  }
  value.reset(bn);
  return true;
}

// A fresh P-256 key of the same point, on the named curve, uncompressed.
bool NamedCurveKey(EVP_PKEY* key, Pkey& normal) {
  Bn x;
  Bn y;
  // 65 bytes: the marker 0x04 for an uncompressed point, then x and y at 32 bytes each.
  // BN_bn2binpad fills short coordinates with leading zeros, so a 31-byte x still takes 32 bytes
  // and y stays at offset 33.
  unsigned char point[1 + 2 * kP256CoordinateSize] = {0x04};
  if (!GetBn(key, OSSL_PKEY_PARAM_EC_PUB_X, x) || !GetBn(key, OSSL_PKEY_PARAM_EC_PUB_Y, y) ||
      BN_bn2binpad(x.get(), point + 1, kP256CoordinateSize) != static_cast<int>(kP256CoordinateSize) ||
      BN_bn2binpad(y.get(), point + 1 + kP256CoordinateSize, kP256CoordinateSize) !=
          static_cast<int>(kP256CoordinateSize)) {
    return false;
  }
  const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  // The curve name is fixed here, not taken from key. ParsePublicKey runs AlgorithmOfKey first,
  // which lets only P-256 through among EC keys.
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
    return false;
  }
  const std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  const std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  normal.reset(made);
  return true;
}

}  // namespace

bool ReadOnePublicKeyBlock(const std::string& text, Pkey& key, std::string& reason) {
  const size_t blocks = CountBlocks(text);
  const size_t begin = text.find(kKeyBegin);
  if (blocks == 0 || begin == std::string::npos) {
    reason = "not a PEM public key";
    return false;
  }
  if (blocks > 1) {
    reason = "holds " + std::to_string(blocks) + " PEM blocks: a key file holds one PUBLIC KEY";
    return false;
  }
  const size_t end = text.find(kKeyEnd, begin);
  const size_t blockEnd = end == std::string::npos ? end : end + sizeof kKeyEnd - 1;
  // The first test guards the last one, since blockEnd is only a real position when the end line
  // was found. The middle one demands that the first byte that is not white space starts the
  // block.
  if (end == std::string::npos || text.find_first_not_of(kWhiteSpace) != begin ||
      text.find_first_not_of(kWhiteSpace, blockEnd) != std::string::npos) {
    reason = end == std::string::npos ? "not a PEM public key" : "bytes outside its PUBLIC KEY block";
    return false;
  }
  if (!DecodeBlock(text.substr(begin, blockEnd - begin) + "\n", key)) {
    reason = "not a PEM public key";
    return false;
  }
  return true;
}

bool NormalPublicDer(EVP_PKEY* key, std::vector<uint8_t>& der) {
  // Declared outside the branch because written may point into it; an owner inside would free the
  // key before i2d_PUBKEY reads it.
  Pkey normal;
  EVP_PKEY* written = key;
  if (EVP_PKEY_is_a(key, "EC") == 1) {
    if (!NamedCurveKey(key, normal)) {
      return false;
    }
    written = normal.get();
  }
  unsigned char* bytes = nullptr;
  // With bytes null, i2d_PUBKEY allocates the output itself, and owner frees it after the copy.
  const int length = i2d_PUBKEY(written, &bytes);
  if (length <= 0) {
    return false;
  }
  const std::unique_ptr<void, OpensslFree> owner(bytes);
  der.assign(bytes, bytes + length);
  return true;
}

}  // namespace norv::signature
