#pragma once

#include <string>

namespace norv::upgrader {

// SHA-1 of the whole file as 40 lowercase hexadecimal characters. False when
// the file cannot be opened or read; digest is then untouched.
[[nodiscard]] bool GenerateFileHash(const std::string& path, std::string& digest);

// True when the file's digest equals expectedDigest byte for byte (so an
// uppercase digest never matches).
[[nodiscard]] bool VerifyFileHash(const std::string& path, const std::string& expectedDigest, bool debug);

// As VerifyFileHash, for a file already open (read from its current offset
// to the end); name is only for the debug lines.
[[nodiscard]] bool VerifyOpenFileHash(int fd, const std::string& name, const std::string& expectedDigest, bool debug);

}  // namespace norv::upgrader
