#pragma once

#include <string>

namespace norv::tools {

// printf-style formatting into a string, for the commands' aligned tables.
[[nodiscard]] std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norv::tools
