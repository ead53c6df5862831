#pragma once

#include <openssl/evp.h>

#include <string>

// Checks of a public value that no honest key fails: a key that passes the
// type rules (key_policy.h) but would let anyone make a signature that
// verifies, without its private half, is refused.
namespace norv::signature {

// False with a one-line reason for an RSA key whose exponent is even or
// below 3 or whose modulus fails libcrypto's public check, an EC point off
// its curve or at infinity, and an Ed25519 encoding of one of the eight
// points of small order or with a coordinate of p or more.
[[nodiscard]] bool PublicValueIsSound(EVP_PKEY* key, std::string& reason);

}  // namespace norv::signature
