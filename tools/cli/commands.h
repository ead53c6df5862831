#pragma once

#include <string>
#include <vector>

#include "tools/cli/fwpack_console.h"

// The subcommands of fwpack. Each takes the arguments after the command name
// and returns the process exit status.
namespace norv::tools {

int RunPackCommand(const std::vector<std::string>& args, Console& console);
int RunInspectCommand(const std::vector<std::string>& args, Console& console);
int RunExtractCommand(const std::vector<std::string>& args, Console& console);
int RunDbCommand(const std::vector<std::string>& args, Console& console);
int RunBuildCommand(const std::vector<std::string>& args, Console& console);
int RunSignCommand(const std::vector<std::string>& args, Console& console);
int RunVerifyCommand(const std::vector<std::string>& args, Console& console);
int RunDiffCommand(const std::vector<std::string>& args, Console& console);
int RunPublishCommand(const std::vector<std::string>& args, Console& console);

}  // namespace norv::tools
