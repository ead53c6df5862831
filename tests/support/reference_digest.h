#pragma once

#include <string>

// Digests by OpenSSL, the reference that the project's own digest code and
// the digests stored by the programs are checked against.
namespace norv::test {

// Raw digest bytes (16 for MD5), as the package format stores them.
[[nodiscard]] std::string ReferenceMd5(const std::string& data);

// Lowercase hexadecimal, as the database and the programs' output show them;
// "<digest failed>" when OpenSSL fails, which no expected value matches.
[[nodiscard]] std::string Md5Hex(const std::string& data);
[[nodiscard]] std::string Sha1Hex(const std::string& data);
[[nodiscard]] std::string Sha256Hex(const std::string& data);

}  // namespace norv::test
