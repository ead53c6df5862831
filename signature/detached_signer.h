#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signature/signer.h"

namespace norv::signature {

// The signature file (detached_signature.h) of key over the document's
// bytes. signatureFile is written only on success.
[[nodiscard]] bool SignDetached(const SigningKey& key, const std::string& document, std::vector<uint8_t>& signatureFile,
                                std::string& error);

}  // namespace norv::signature
