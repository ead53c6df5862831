#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Signing in two steps, for keys that live in a token or a signing service:
// fwpack prints the message to be signed, something else signs it, and
// fwpack checks that signature and appends the block.
namespace norv::tools {

// The bytes a signature of the valid package at path covers (block bytes 0
// to 95: the lead and the statement) for the PEM public key at publicKey
// and version. message is written only on success.
[[nodiscard]] bool PrintableStatement(const std::string& path, const std::string& publicKey, uint64_t version,
                                      std::vector<uint8_t>& message, std::string& error);

// Appends to the valid package at path, replacing any block, the block of
// the signature in the file signatureFile, which must verify against the
// statement for publicKey and version, as `fwpack sign` would have signed
// it. summary says what was attached; error says why not.
[[nodiscard]] bool AttachSignature(const std::string& path, const std::string& signatureFile,
                                   const std::string& publicKey, uint64_t version, std::string& summary,
                                   std::string& error);

}  // namespace norv::tools
