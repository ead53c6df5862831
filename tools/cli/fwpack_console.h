#pragma once

#include <ostream>
#include <string>

// Where fwpack's commands write: the program passes its standard streams,
// tests pass streams they read back.
namespace norv::tools {

struct Console {
  std::ostream& out;
  std::ostream& err;
  // Progress lines, rewritten in place, are drawn only on a terminal.
  bool errIsTerminal = false;
};

// printf-style formatting into a string, for the commands' aligned tables.
[[nodiscard]] std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norv::tools
