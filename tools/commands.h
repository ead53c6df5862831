#pragma once

#include <string>
#include <vector>

// The subcommands of fwpack. Each takes the arguments after the command name
// and returns the process exit status.
namespace norv::tools {

int RunPackCommand(const std::vector<std::string>& args);
int RunInspectCommand(const std::vector<std::string>& args);
int RunExtractCommand(const std::vector<std::string>& args);
int RunDbCommand(const std::vector<std::string>& args);
int RunBuildCommand(const std::vector<std::string>& args);

}  // namespace norv::tools
