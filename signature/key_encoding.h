#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signature/crypto_handles.h"

// How key files and key identifiers are written: a key file is exactly one
// PEM "PUBLIC KEY" block, and a key has one DER form whatever form its file
// used.
namespace norv::signature {

// The key of text, which must be one "PUBLIC KEY" block (no PEM headers,
// DER without trailing bytes) with only white space before and after it.
// key is written only on success; reason says why not otherwise.
[[nodiscard]] bool ReadOnePublicKeyBlock(const std::string& text, Pkey& key, std::string& reason);

// The DER SubjectPublicKeyInfo of key's public half in its normal form: an
// EC key on its named curve with the uncompressed point; other keys as
// libcrypto writes them. der is written only on success.
[[nodiscard]] bool NormalPublicDer(EVP_PKEY* key, std::vector<uint8_t>& der);

}  // namespace norv::signature
