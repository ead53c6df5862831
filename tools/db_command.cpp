/*
 * Turns the arguments of the db subcommand into build options and runs the build. The loop sorts
 * what OptionReader delivers into local variables, and the required arguments are checked once it
 * is done. Then the options are made for the console, the delta base is loaded if one was named,
 * and BuildDatabase writes the output. Mistakes in the call end in UsageError, failures of the
 * work itself in Failure, and the summary is printed only after a complete build.
 */
#include <string>
#include <vector>

#include "tools/cli_support.h"
#include "tools/commands.h"
#include "tools/db_builder.h"
#include "tools/db_console.h"
#include "tools/option_reader.h"
#include "tools/xz_encoder.h"

namespace norv::tools {
namespace {

constexpr const char kUsage[] =
    "Usage: fwpack db ROOTFS -o FILE [--xz-preset N] [-j N] [--base BASE]\n"
    "Builds the package database for the root file system tree ROOTFS, which\n"
    "becomes \"/\" on the device. Links are stored, never followed; device files,\n"
    "FIFOs and sockets are left out with a warning.\n"
    "\n"
    "  -o, --output FILE  database to write; replaced only when complete\n"
    "  --xz-preset N      xz preset 0 to 9, \"e\" appended for extreme (default 6);\n"
    "                     7 to 9 keep to an 8 MiB dictionary, the most the device decodes\n"
    "  -j, --jobs N       files hashed and compressed at once, 1 to 256 (default: one\n"
    "                     per core, no more than half the RAM holds); each job may use\n"
    "                     an xz encoder's memory, about 94 MiB at presets 6 to 9, 3 MiB\n"
    "                     at 0. The database is the same whatever N\n"
    "  --base BASE        build a delta against BASE, the package database (or a\n"
    "                     package) of the version the devices run: files whose\n"
    "                     path, size and SHA-1 are the same there get no content\n"
    "  -h, --help         show this text\n";

}  // namespace

int RunDbCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  // item.option is compared with these values, which follow the order of the list given to reader
  // below. A new option must take the same place in both.
  enum { kOutput, kPreset, kJobs, kBase };
  std::string rootfs;
  std::string output;
  uint32_t preset = kDefaultXzPreset;
  // Stays 0 when -j is not given and is passed on like that in options.jobs.
  unsigned jobs = 0;
  std::string basePath;
  bool haveRootfs = false;
  OptionReader reader(
      args, {{{"-o", "--output"}, true}, {{"--xz-preset"}, true}, {{"-j", "--jobs"}, true}, {{"--base"}, true}});
  OptionReader::Item item;
  while (reader.Next(item)) {
    if (item.kind == OptionReader::Kind::kOperand) {
      if (haveRootfs) {
        return UsageError(console, "db", "unexpected argument " + item.arg);
      }
      rootfs = item.arg;
      // A flag rather than a test for an empty rootfs, so that an empty operand still counts as
      // given; BuildDatabase then refuses it.
      haveRootfs = true;
    } else if (item.kind == OptionReader::Kind::kUnknownOption) {
      return UsageError(console, "db", "unknown option " + item.arg);
    } else if (item.option == kOutput) {
      if (item.missingValue || item.value.empty()) {
        return UsageError(console, "db", item.arg + " needs a file name");
      }
      output = item.value;
    } else if (item.option == kBase && !item.missingValue && !item.value.empty()) {
      basePath = item.value;
    } else if (item.option == kBase) {
      // Only a missing or empty value gets here. It must not pass as an empty basePath, which
      // UseDeltaBase takes to mean no delta: a full database would be built without a word.
      return UsageError(console, "db", "--base needs a package database or a package");
    } else if (std::string message; !ReadEncodingOption(item, item.option == kJobs, preset, jobs, message)) {
      return UsageError(console, "db", message);
    }
  }
  if (!haveRootfs) {
    return UsageError(console, "db", "missing ROOTFS");
  }
  if (output.empty()) {
    return UsageError(console, "db", "missing -o FILE");
  }

  DbBuildSummary summary;
  std::string error;
  // options will point at base, so it has to live until BuildDatabase has returned.
  DeltaBase base;
  DbBuildOptions options = ConsoleBuildOptions(console, "db", preset);
  options.jobs = jobs;
  // A base that cannot be loaded stops here with error set, before the build starts.
  if (!UseDeltaBase(basePath, output, base, options, error) ||
      !BuildDatabase(rootfs, output, options, summary, error)) {
    return Failure(console, "db", error);
  }
  console.out << output << ": " << DescribeSummary(summary) << "\n";
  return 0;
}

}  // namespace norv::tools
