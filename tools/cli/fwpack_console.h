#pragma once

#include <ostream>
#include <string>

#include "tools/support/string_printf.h"

// Where fwpack's commands write: the program passes its standard streams,
// tests pass streams they read back.
namespace norv::tools {

struct Console {
  std::ostream& out;
  std::ostream& err;
  // Progress lines, rewritten in place, are drawn only on a terminal.
  bool errIsTerminal = false;
};

}  // namespace norv::tools
