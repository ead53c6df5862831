#include "driver/feeder_commands.h"

#include <string_view>

#include "driver/shell_quote.h"

namespace norv::upgrader {
namespace {

// pkill reads its pattern as an extended regular expression: a feeder named
// ".*" would otherwise match every process, fwpilot and init included.
std::string LiteralPattern(const std::string& name) {
  std::string pattern;
  for (char c : name) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

}  // namespace

std::string FeederStartCommand(const std::string& feederPath) { return QuoteForShell(feederPath) + " &"; }

std::string FeederKillCommand(const std::string& feederPath) {
  const std::string name =
      feederPath.size() > kFeederFolderLength ? feederPath.substr(kFeederFolderLength, kProcessNameLength) : "";
  return "pkill -9 -x " + QuoteForShell(LiteralPattern(name));
}

}  // namespace norv::upgrader
