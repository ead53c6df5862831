#include "tools/cli/cli_support.h"

#include <utility>

#include "tools/cli/option_reader.h"

namespace norv::tools {

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    if (arg == "--help" || arg == "-h") {
      return true;
    }
  }
  return false;
}

int UsageError(Console& console, const std::string& command, const std::string& message) {
  console.err << "fwpack " << command << ": " << message << " (try 'fwpack " << command << " --help')\n";
  return 2;
}

int Failure(Console& console, const std::string& command, const std::string& message) {
  console.err << "fwpack " << command << ": " << message << "\n";
  return 1;
}

bool SplitProgressOption(const std::vector<std::string>& args, bool& progress, std::vector<std::string>& operands,
                         std::string& message) {
  bool wantsProgress = false;
  std::vector<std::string> found;
  OptionReader reader(args, {{{"--progress"}, false}});
  OptionReader::Item item;
  while (reader.Next(item)) {
    if (!item.error.empty() || item.kind == OptionReader::ItemKind::kUnknownOption) {
      message = item.error.empty() ? "unknown option '" + item.arg + "'" : item.error;
      return false;
    }
    if (item.kind == OptionReader::ItemKind::kOption) {
      wantsProgress = true;
    } else {
      found.push_back(item.arg);
    }
  }
  progress = wantsProgress;
  operands = std::move(found);
  return true;
}

}  // namespace norv::tools
