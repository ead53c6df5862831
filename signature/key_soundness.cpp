/*
 * Decides by key type whether a public value is accepted. An Ed25519 key is judged here on its raw
 * 32 bytes, for range and then for small order; other keys go to libcrypto's public check, an RSA
 * key after its exponent has passed. The first failing check writes reason and ends the call; on
 * success reason keeps what the caller had in it.
 */
#include "signature/key_soundness.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace norv::signature {
namespace {

constexpr size_t kEd25519KeySize = 32;
using Encoding = uint8_t[kEd25519KeySize];

// The y coordinates, little-endian without the sign bit, of the eight
// points of order 1, 2, 4 and 8: 0 (order 4, both signs), 1 (the identity),
// p - 1 (order 2), and the two of order 8 with both signs each.
constexpr Encoding kSmallOrderY[] = {
    {0},
    {1},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// p = 2^255 - 19, little-endian: y is canonical when below it.
bool BelowFieldPrime(const Encoding& y) {
  // The caller has cleared the sign bit, so a last byte other than 0x7f is smaller and puts y
  // below p. Otherwise y reaches p only if bytes 30 to 1 are all 0xff and byte 0 is at least 0xed:
  // 0xec gives p - 1, which is canonical, and 0xed gives p itself.
  if (y[kEd25519KeySize - 1] != 0x7f) {
    return true;
  }
  for (size_t i = kEd25519KeySize - 2; i > 0; --i) {
    if (y[i] != 0xff) {
      return true;
    }
  }
  return y[0] < 0xed;
}

bool Ed25519EncodingIsSound(EVP_PKEY* key, std::string& reason) {
  Encoding raw = {};
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    reason = "Ed25519 key of unreadable encoding";
    return false;
  }
  // Must come before both checks: with the bit left set, a last byte of 0xff would pass as below
  // p, and small-order points with that sign would match no table entry.
  raw[kEd25519KeySize - 1] &= 0x7f;  // the sign of x
  if (!BelowFieldPrime(raw)) {
    reason = "Ed25519 key not canonically encoded (coordinate of p or more)";
    return false;
  }
  for (const Encoding& y : kSmallOrderY) {
    if (std::memcmp(raw, y, sizeof raw) == 0) {
      reason = "Ed25519 key of small order";
      return false;
    }
  }
  return true;
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

bool RsaExponentIsSound(EVP_PKEY* key) {
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    return false;
  }
  // libcrypto allocated e because it was passed as null; owner frees it.
  const std::unique_ptr<BIGNUM, BnFree> owner(e);
  // 1 is odd, but raising to it changes nothing, so 3 is the smallest exponent that passes.
  return BN_is_odd(e) == 1 && BN_cmp(e, BN_value_one()) > 0;
}

}  // namespace

bool PublicValueIsSound(EVP_PKEY* key, std::string& reason) {
  if (EVP_PKEY_is_a(key, "ED25519") == 1) {
    return Ed25519EncodingIsSound(key, reason);
  }
  const bool rsa = EVP_PKEY_is_a(key, "RSA") == 1;
  if (rsa && !RsaExponentIsSound(key)) {
    reason = "RSA public exponent must be odd and at least 3";
    return false;
  }
  const std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context || EVP_PKEY_public_check(context.get()) != 1) {
    reason = rsa ? "RSA public key fails its check (modulus or exponent)"
                 : "EC public point not on its curve or at infinity";
    return false;
  }
  return true;
}

}  // namespace norv::signature
