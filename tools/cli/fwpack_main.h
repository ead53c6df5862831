#pragma once

#include <string>
#include <vector>

#include "tools/cli/fwpack_console.h"

namespace norv::tools {

// fwpack with the arguments after the program name: picks the command and
// returns the exit status (0 success, 1 the operation failed, 2 a wrong
// call). The reader's progress lines, when asked for, go to the process's
// standard output; everything else goes to the console.
[[nodiscard]] int FwpackMain(const std::vector<std::string>& args, Console& console);

}  // namespace norv::tools
