#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli_support.h"
#include "tools/commands.h"
#include "tools/db_builder.h"
#include "tools/db_console.h"
#include "tools/xz_encoder.h"

namespace norv::tools {
namespace {

constexpr const char kUsage[] =
    "Usage: fwpack db ROOTFS -o FILE [--xz-preset N]\n"
    "Builds the package database for the root file system tree ROOTFS, which\n"
    "becomes \"/\" on the device. Links are stored, never followed; device files,\n"
    "FIFOs and sockets are left out with a warning.\n"
    "\n"
    "  -o, --output FILE  database to write; replaced only when complete\n"
    "  --xz-preset N      xz preset 0 to 9, \"e\" appended for extreme (default 6);\n"
    "                     7 to 9 keep to an 8 MiB dictionary, the most the device decodes\n"
    "  -h, --help         show this text\n";

int UsageError(const std::string& message) { return norv::tools::UsageError("db", message); }

}  // namespace

int RunDbCommand(const std::vector<std::string>& args) {
  std::string rootfs;
  std::string output;
  uint32_t preset = kDefaultXzPreset;
  if (WantsHelp(args)) {
    (void)std::fputs(kUsage, stdout);
    return 0;
  }
  bool haveRootfs = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    bool missing = false;
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      if (haveRootfs) {
        return UsageError("unexpected argument " + arg);
      }
      rootfs = arg;
      haveRootfs = true;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (TakeOption(args, i, {"-o", "--output"}, value, missing)) {
      if (missing || value.empty()) {
        return UsageError(arg + " needs a file name");
      }
      output = value;
    } else if (TakeOption(args, i, {"--xz-preset"}, value, missing)) {
      if (missing || !ParseXzPreset(value, preset)) {
        return UsageError("--xz-preset takes 0 to 9, optionally followed by e");
      }
    } else {
      return UsageError("unknown option " + arg);
    }
  }
  if (!haveRootfs) {
    return UsageError("missing ROOTFS");
  }
  if (output.empty()) {
    return UsageError("missing -o FILE");
  }

  DbBuildSummary summary;
  std::string error;
  if (!BuildDatabase(rootfs, output, ConsoleBuildOptions("db", preset), summary, error)) {
    return Failure("db", error);
  }
  std::printf("%s: %s\n", output.c_str(), DescribeSummary(summary).c_str());
  return 0;
}

}  // namespace norv::tools
