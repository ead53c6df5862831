#include "driver/feeder_commands.h"

#include "driver/shell_quote.h"

namespace norv::upgrader {

std::string FeederStartCommand(const std::string& feederPath) { return QuoteForShell(feederPath) + " &"; }

std::string FeederKillCommand(const std::string& feederPath) {
  const std::string name =
      feederPath.size() > kFeederFolderLength ? feederPath.substr(kFeederFolderLength, kProcessNameLength) : "";
  return "pkill -9 -x " + QuoteForShell(name);
}

}  // namespace norv::upgrader
