/*
 * Decides which keys are accepted, derives their identifiers and sets up libcrypto for each
 * algorithm. ParsePublicKey takes a key from text to a usable PublicKey: read the block, check
 * type and public value, convert to normal form, hash that form. VerifySignature then works with
 * such a key through StartSignatureContext, which holds the padding and digest choices for signing
 * and verifying alike, so the two cannot drift apart.
 */
#include "signature/key_policy.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "signature/key_encoding.h"
#include "signature/key_soundness.h"

namespace norv::signature {
namespace {

constexpr int kMinRsaBits = 3072;

std::string TypeName(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

// The algorithm of a key of an accepted type, size and curve.
bool AlgorithmOfType(EVP_PKEY* key, Algorithm& algorithm, std::string& reason) {
  if (EVP_PKEY_is_a(key, "ED25519") == 1) {
    algorithm = Algorithm::kEd25519;
    return true;
  }
  if (EVP_PKEY_is_a(key, "EC") == 1) {
    char group[64] = {};
    size_t length = 0;
    // The name is compared exactly. If libcrypto gives no group name, the zeroed buffer stays a
    // valid empty string and the reason says "unknown".
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1 || std::string(group) != "prime256v1") {
      reason = std::string("EC key on curve ") + (group[0] != '\0' ? group : "unknown") + ": only P-256 is accepted";
      return false;
    }
    algorithm = Algorithm::kEcdsaP256Sha256;
    return true;
  }
  if (EVP_PKEY_is_a(key, "RSA") == 1) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinRsaBits) {
      reason = "RSA key of " + std::to_string(bits) + " bits: at least " + std::to_string(kMinRsaBits) + " are needed";
      return false;
    }
    algorithm = Algorithm::kRsaPssSha256;
    return true;
  }
  reason = "key type " + TypeName(key) + " is not accepted (Ed25519, ECDSA P-256 or RSA of 3072 bits or more)";
  return false;
}

bool IdOfDer(const std::vector<uint8_t>& der, uint8_t (&id)[kSha256Size]) {
  Sha256 sha;
  sha.Update(der.data(), der.size());
  return sha.Finish(id);
}

}  // namespace

bool AlgorithmOfKey(EVP_PKEY* key, Algorithm& algorithm, std::string& reason) {
  // Works on a local so that algorithm stays untouched when a check fails. The type check runs
  // first, so PublicValueIsSound only sees keys of an accepted type and size.
  Algorithm found = Algorithm::kEd25519;
  if (!AlgorithmOfType(key, found, reason) || !PublicValueIsSound(key, reason)) {
    return false;
  }
  algorithm = found;
  return true;
}

// Uses the same two steps as ParsePublicKey, so a signer's identifier matches the one a key ring
// holds for that key.
bool KeyIdOf(EVP_PKEY* key, uint8_t (&id)[kSha256Size]) {
  std::vector<uint8_t> der;
  return NormalPublicDer(key, der) && IdOfDer(der, id);
}

bool StartSignatureContext(EVP_MD_CTX* context, EVP_PKEY* key, Algorithm algorithm, bool forSigning) {
  // Ed25519 hashes the message itself; the others sign its SHA-256.
  const EVP_MD* md = algorithm == Algorithm::kEd25519 ? nullptr : EVP_sha256();
  EVP_PKEY_CTX* pkeyContext = nullptr;  // owned by context
  const int started = forSigning ? EVP_DigestSignInit(context, &pkeyContext, md, nullptr, key)
                                 : EVP_DigestVerifyInit(context, &pkeyContext, md, nullptr, key);
  if (started != 1) {
    return false;
  }
  if (algorithm != Algorithm::kRsaPssSha256) {
    return true;
  }
  // The padding mode goes first, because libcrypto takes the MGF1 digest and salt length only once
  // PSS is selected. The salt length is fixed at 32 when verifying too, so a signature made with
  // another salt length fails.
  return EVP_PKEY_CTX_set_rsa_padding(pkeyContext, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pkeyContext, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyContext, static_cast<int>(kSha256Size)) == 1;
}

bool ParsePublicKey(const std::string& pem, PublicKey& key, std::string& reason) {
  Pkey read;
  PublicKey parsed;
  if (!ReadOnePublicKeyBlock(pem, read, reason) || !AlgorithmOfKey(read.get(), parsed.algorithm, reason)) {
    return false;
  }
  // The key kept is the normal form its identifier is computed from.
  std::vector<uint8_t> der;
  if (!NormalPublicDer(read.get(), der)) {
    reason = "its identifier cannot be computed";
    return false;
  }
  const unsigned char* p = der.data();
  // Parsed again from der so that the stored key and its identifier come from the same bytes. The
  // function fails rather than fall back on the key as it was read.
  parsed.key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!parsed.key || !IdOfDer(der, parsed.id)) {
    reason = "its identifier cannot be computed";
    return false;
  }
  key = std::move(parsed);
  return true;
}

bool VerifySignature(const PublicKey& key, Algorithm algorithm, const std::vector<uint8_t>& message,
                     const std::vector<uint8_t>& signature) {
  // The algorithm comes from the signature's side, so it has to match what the key was accepted
  // for before it selects the digest and padding.
  if (algorithm != key.algorithm) {
    return false;
  }
  MdContext context(EVP_MD_CTX_new());
  // The one-shot call is used because Ed25519 has no incremental update. It returns 0 for a
  // mismatch and may return a negative value on error, so only a result of exactly 1 counts.
  return context && StartSignatureContext(context.get(), key.key.get(), algorithm, false) &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace norv::signature
