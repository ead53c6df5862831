#pragma once

#include <cstddef>
#include <string>

namespace norv::fetch {

// The whole content of a regular file of at most maxSize bytes, opened
// without following a link. False with error ("PATH: No such file or
// directory", "PATH: larger than N bytes") otherwise; text is written only
// on success.
[[nodiscard]] bool ReadSmallFile(const std::string& path, size_t maxSize, std::string& text, std::string& error);

// Whether the path names nothing at all (ENOENT), as opposed to a file that
// cannot be read.
[[nodiscard]] bool Absent(const std::string& path);

}  // namespace norv::fetch
