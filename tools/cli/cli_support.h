#pragma once

#include <string>
#include <vector>

#include "tools/cli/fwpack_console.h"
#include "tools/support/quiet_stdout.h"

// Small helpers shared by the fwpack commands.
namespace norv::tools {

// True iff the arguments ask for the command's help text.
[[nodiscard]] bool WantsHelp(const std::vector<std::string>& args);

// Writes "fwpack COMMAND: message (try 'fwpack COMMAND --help')" to the
// console's error stream and returns 2, the status of a wrong call.
int UsageError(Console& console, const std::string& command, const std::string& message);

// Writes "fwpack COMMAND: message" to the console's error stream and returns
// 1, the status of an operation that failed.
int Failure(Console& console, const std::string& command, const std::string& message);

// Splits the arguments of a command that takes operands and the one option
// --progress ("--" ends the options). False with the usage message in
// message when another option, or --progress twice, is given.
[[nodiscard]] bool SplitProgressOption(const std::vector<std::string>& args, bool& progress,
                                       std::vector<std::string>& operands, std::string& message);

}  // namespace norv::tools
