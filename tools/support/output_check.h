#pragma once

#include <string>

namespace norv::tools {

// Checks, before a long run, that a file could be written at output: it is
// no directory, and its folder exists, is a folder and may be written to.
// False with error ("cannot write OUT: ...") otherwise. Nothing is created.
[[nodiscard]] bool CheckOutputPath(const std::string& output, std::string& error);

}  // namespace norv::tools
