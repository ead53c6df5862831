#pragma once

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "signature/block_format.h"
#include "signature/crypto_handles.h"
#include "signature/key_policy.h"
#include "signature/package_check.h"
#include "signature/signer.h"
#include "tests/support/test_files.h"

// Public keys no honest maker has, each with a "signature" made without any
// private key that libcrypto alone accepts under that key: what an attacker
// who got such a key into a device's folder could install.
namespace norv::test {

// Ed25519 keys from their raw 32 bytes: the y coordinate (little-endian)
// with the sign bit of x in the top bit.
inline std::vector<uint8_t> Ed25519Y(const char* hexLittleEndian) {
  std::vector<uint8_t> raw;
  for (size_t i = 0; hexLittleEndian[i] != '\0'; i += 2) {
    raw.push_back(static_cast<uint8_t>(std::stoi(std::string(hexLittleEndian + i, 2), nullptr, 16)));
  }
  raw.resize(32, 0);
  return raw;
}

inline signature::Pkey RawEd25519(const std::vector<uint8_t>& raw) {
  return signature::Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

inline std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

// Whether libcrypto alone, with no checks of ours, accepts signature over
// message under key.
inline bool LibcryptoAccepts(EVP_PKEY* key, signature::Algorithm algorithm, const std::vector<uint8_t>& message,
                             const std::vector<uint8_t>& signature) {
  signature::MdContext context(EVP_MD_CTX_new());
  return context && signature::StartSignatureContext(context.get(), key, algorithm, false) &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The eight points of small order, as R of a signature whose s is 0: for a
// public key A of small order, s·B − h·A = −h·A is one of them, so one of
// these "signatures" verifies for any message.
inline std::vector<uint8_t> ForgeEd25519(EVP_PKEY* key, const std::vector<uint8_t>& message) {
  const char* points[] = {
      "00",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "01",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  for (const char* point : points) {
    std::vector<uint8_t> signature = Ed25519Y(point);
    signature.resize(64, 0);
    if (LibcryptoAccepts(key, signature::Algorithm::kEd25519, message, signature)) {
      return signature;
    }
  }
  return {};
}

// RSA with exponent 1: m^1 = m, so "signing" with d = 1, known from the
// public key alone, makes a valid RSA-PSS signature.
inline std::vector<uint8_t> ForgeRsaExponentOne(EVP_PKEY* key, const std::vector<uint8_t>& message) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return {};
  }
  BIGNUM* one = BN_new();
  BN_one(one);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, one);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, one);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* made = nullptr;
  const bool ok =
      EVP_PKEY_fromdata_init(context) == 1 && EVP_PKEY_fromdata(context, &made, EVP_PKEY_KEYPAIR, params) == 1;
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(one);
  BN_free(n);
  const signature::Pkey owner(made);
  std::vector<uint8_t> signature(1024);
  size_t size = signature.size();
  signature::MdContext sign(EVP_MD_CTX_new());
  if (!ok || !signature::StartSignatureContext(sign.get(), made, signature::Algorithm::kRsaPssSha256, true) ||
      EVP_DigestSign(sign.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    return {};
  }
  signature.resize(size);
  return signature;
}

// An RSA public key of modulus n (taken from key, less lessModulus) and
// exponent e.
inline signature::Pkey RsaWithExponent(EVP_PKEY* key, unsigned long e, unsigned long lessModulus = 0) {
  BIGNUM* n = nullptr;
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, e);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  BN_sub_word(n, lessModulus);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata_init(context) != 1 || EVP_PKEY_fromdata(context, &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    made = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(exponent);
  BN_free(n);
  return signature::Pkey(made);
}

inline signature::Pkey ReadPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  signature::Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Appends to package the block of a forged signature under key: the
// statement names the key by the identifier libcrypto's DER gives. False
// when no forgery exists for this key (its kind cannot be forged this way).
inline bool AppendForgedBlock(const std::string& package, uint64_t end, EVP_PKEY* key, signature::Algorithm algorithm,
                              uint64_t version, bool& libcryptoAccepts) {
  libcryptoAccepts = false;
  uint8_t digest[signature::kSha256Size];
  io::UniqueFd fd = io::Open(package, O_RDONLY);
  if (!fd.Valid() || !signature::DigestPackage(fd.Get(), end, digest)) {
    return false;
  }
  uint8_t id[signature::kSha256Size] = {};
  unsigned char* der = nullptr;
  const int length = key == nullptr ? 0 : i2d_PUBKEY(key, &der);
  if (length > 0) {
    EVP_Digest(der, static_cast<size_t>(length), id, nullptr, EVP_sha256(), nullptr);
  }
  OPENSSL_free(der);
  const signature::Statement statement = signature::MakeStatement(algorithm, id, end, digest, version, "");
  const std::vector<uint8_t> message = signature::SignedPart(statement);
  std::vector<uint8_t> forged;
  if (key != nullptr) {
    forged =
        algorithm == signature::Algorithm::kEd25519 ? ForgeEd25519(key, message) : ForgeRsaExponentOne(key, message);
    libcryptoAccepts = !forged.empty() && LibcryptoAccepts(key, algorithm, message, forged);
  }
  if (forged.empty()) {
    forged.assign(algorithm == signature::Algorithm::kEd25519 ? 64 : 384, 0);
  }
  const std::vector<uint8_t> block = signature::EncodeBlock(statement, forged);
  return WriteWholeFile(package, FileContent(package).substr(0, end) + std::string(block.begin(), block.end()));
}

// A P-256 public key file whose point is off the curve: the last byte of y
// changed in the DER of a real one.
inline std::string OffCurvePem(const std::string& p256Pem) {
  const signature::Pkey real = ReadPem(p256Pem);
  unsigned char* der = nullptr;
  const int length = real ? i2d_PUBKEY(real.get(), &der) : 0;
  std::string pem;
  if (length > 0) {
    der[length - 1] ^= 1;
    BIO* bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio(bio, "PUBLIC KEY", "", der, length) > 0) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(size));
    }
    BIO_free(bio);
  }
  OPENSSL_free(der);
  return pem;
}

struct WeakKeyCase {
  const char* name;
  signature::Algorithm algorithm;
  std::string pem;     // the key file
  std::string reason;  // why it is refused
  bool forgeable;      // libcrypto alone accepts the forged signature
};

// Every weak key kind, from real keys of 3072 and 2048 bits and a P-256 one.
inline std::vector<WeakKeyCase> WeakKeyCases(const std::string& rsa3072Pem, const std::string& rsa2048Pem,
                                             const std::string& p256Pem) {
  using signature::Algorithm;
  const std::string smallOrder = "Ed25519 key of small order";
  const auto ed = [](const char* y) { return PemOf(RawEd25519(Ed25519Y(y)).get()); };
  const signature::Pkey rsa = ReadPem(rsa3072Pem);
  return {
      {"Ed25519Identity", Algorithm::kEd25519, ed("01"), smallOrder, true},
      {"Ed25519OrderTwo", Algorithm::kEd25519, ed("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       smallOrder, true},
      {"Ed25519OrderFour", Algorithm::kEd25519, ed("00"), smallOrder, true},
      {"Ed25519OrderFourOtherSign", Algorithm::kEd25519,
       ed("0000000000000000000000000000000000000000000000000000000000000080"), smallOrder, false},
      {"Ed25519OrderEight", Algorithm::kEd25519, ed("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
       smallOrder, true},
      {"Ed25519OrderEightOtherY", Algorithm::kEd25519,
       ed("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"), smallOrder, true},
      {"Ed25519NonCanonicalOne", Algorithm::kEd25519,
       ed("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       "Ed25519 key not canonically encoded (coordinate of p or more)", false},
      {"Ed25519NonCanonicalZero", Algorithm::kEd25519,
       ed("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       "Ed25519 key not canonically encoded (coordinate of p or more)", false},
      {"RsaExponentOne", Algorithm::kRsaPssSha256, PemOf(RsaWithExponent(rsa.get(), 1).get()),
       "RSA public exponent must be odd and at least 3", true},
      {"RsaEvenExponent", Algorithm::kRsaPssSha256, PemOf(RsaWithExponent(rsa.get(), 65536).get()),
       "RSA public exponent must be odd and at least 3", false},
      // Decodes, and only the library's own check of the modulus refuses it.
      {"RsaEvenModulus", Algorithm::kRsaPssSha256, PemOf(RsaWithExponent(rsa.get(), 65537, 1).get()),
       "RSA public key fails its check (modulus or exponent)", false},
      {"Rsa2048", Algorithm::kRsaPssSha256, rsa2048Pem, "RSA key of 2048 bits: at least 3072 are needed", false},
      {"P256OffCurve", Algorithm::kEcdsaP256Sha256, OffCurvePem(p256Pem), "not a PEM public key", false},
  };
}

}  // namespace norv::test
