/*
 * Parses the arguments of the db command and runs one database build from them. RunDbCommand reads
 * the arguments in order into local variables and a MetadataArguments, and returns 2 at the first
 * wrong one. Once the loop has ended it checks that nothing needed is absent, makes the build
 * options and hands over to BuildAndTell, where a failure returns 1. The DbOption values tie the
 * parsed items to the option list, so both must keep the same order.
 */
#include <string>
#include <vector>

#include "tools/build/db_builder.h"
#include "tools/build/xz_encoder.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/db_console.h"
#include "tools/cli/option_reader.h"
#include "tools/support/output_check.h"

namespace norv::tools {
namespace {

// Nothing derives this text from the option list in RunDbCommand, so a new option or a changed
// limit has to be written here as well.
constexpr const char kUsage[] =
    "Usage: fwpack db ROOTFS -o FILE [--xz-preset N] [-j N] [--base BASE [--thin]]\n"
    "                [--all-root | --keep-owners] [--device-table FILE] [--quiet]\n"
    "                [--exclude PATTERN]... [--no-default-excludes] [--content-per-file]\n"
    "Builds the package database for the root file system tree ROOTFS, which\n"
    "becomes \"/\" on the device. Links are stored, never followed. Owners, the\n"
    "twelve mode bits, the security.*, user.* and POSIX ACL attributes of files and\n"
    "directories, and hard links within the tree are recorded. Device files, FIFOs\n"
    "and sockets are left out, with one warning per kind at the end naming the\n"
    "first and counting the others. Device-local state is left out too (the\n"
    "default excludes): /var/lib/fwpilot, whatever /dev, /proc, /run, /sys and\n"
    "/tmp hold (the folders themselves are kept), /etc/machine-id,\n"
    "/var/lib/dbus/machine-id, /etc/ssh/ssh_host_*_key and its .pub,\n"
    "/etc/dropbear/dropbear_*_host_key and /var/lib/systemd/random-seed.\n"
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
    "  --thin             with --base: only the entries added or changed since\n"
    "                     BASE, and the paths removed, for a device that keeps\n"
    "                     the state of its last run\n"
    "  --all-root         store every owner and group as 0 (a tree made as a user)\n"
    "  --keep-owners      store the owners as they are though root does not own\n"
    "                     ROOTFS; such a tree is otherwise refused, device table\n"
    "                     or not: made outside a fakeroot tool, all of it is the\n"
    "                     user's, and a device would give that user /etc\n"
    "  --device-table FILE  set mode and owner from the f and d lines of a\n"
    "                     Buildroot-style device table, after --all-root; other\n"
    "                     lines and paths not in the tree are warned about\n"
    "  --exclude PATTERN  leave out the entries whose path on the device matches\n"
    "                     PATTERN, an fnmatch(3) pattern in which * ? and [...] never\n"
    "                     match a / (such as /var/cache/*); a folder goes with all\n"
    "                     it holds. Repeatable; a pattern that matches nothing is\n"
    "                     warned about\n"
    "  --no-default-excludes  store the default excludes too (a tree that really\n"
    "                     is one device's)\n"
    "  --content-per-file  give every file a content stream of its own, which every\n"
    "                     validator reads; by default identical files share one and\n"
    "                     small files are compressed in groups (format version 2)\n"
    "  --quiet            no progress lines (otherwise redrawn on a terminal, or\n"
    "                     one line every 5 seconds on standard error)\n"
    "  -h, --help         show this text\n";

// --all-root to --content-per-file in MetadataOption's order.
enum DbOption : size_t {
  // Each value is the option's position in the list given to OptionReader, from kOutput, 0, for -o
  // to kThin, 11, for --thin. An entry added to one must go to the same place in the other.
  kOutput,
  kPreset,
  kBase,
  // The start of the run that ReadTailOption maps by subtraction: kDeviceTable is 5, and 5 - 3
  // gives 2, the value of MetadataOption::kDeviceTable. The six must stay together, so other
  // options go before or after them.
  kAllRoot,
  kKeepOwners,
  kDeviceTable,
  kExclude,
  kNoDefaultExcludes,
  kContentPerFile,
  kQuiet,
  kJobs,
  kThin
};

// --xz-preset N or one of the MetadataOption ones; false with message set
// when the value is missing or wrong.
bool ReadTailOption(const OptionReader::Item& item, uint32_t& preset, MetadataArguments& metadata,
                    std::string& message) {
  // Whatever is not the preset is taken for a metadata option. The caller must have handled -o,
  // --base, --quiet, --jobs and --thin before; for kBase the unsigned subtraction would wrap
  // around.
  if (item.option != kPreset) {
    return ReadMetadataOption(item, static_cast<MetadataOption>(item.option - kAllRoot), metadata, message);
  }
  // Set before the value is checked, so message is filled on success too; it means something only
  // when false is returned.
  message = "--xz-preset takes 0 to 9, optionally followed by e";
  return !item.missingValue && ParseXzPreset(item.value, preset);
}

// Builds the database the arguments ask for and tells what it holds.
int BuildAndTell(Console& console, const std::string& rootfs, const std::string& output, const std::string& basePath,
                 const MetadataArguments& metadata, DbBuildOptions& options) {
  DbBuildSummary summary;
  std::string error;
  // UseDeltaBase makes options.base point into this object, so it has to live through
  // BuildDatabase. The options belong to the caller and must not be used for another build after
  // this function returns.
  LoadedBase base;
  // The steps run in this order and stop at the first that fails, which is the one that set error.
  // The output path is checked before the device table and the base are read. It also serves as
  // the place beside which a base package's database is extracted.
  if (!CheckOutputPath(output, error) || !ApplyMetadataArguments(metadata, options, error) ||
      !UseDeltaBase(basePath, output, base, options, error) ||
      !BuildDatabase(rootfs, output, options, summary, error)) {
    // A malformed device table or an unreadable base ends here with status 1, not as a wrong call
    // with 2.
    return Failure(console, "db", error);
  }
  console.out << output << ": " << DescribeSummary(summary) << "\n";
  return 0;
}

// What a call lacks that every build needs, or nullptr.
const char* MissingArgument(bool haveRootfs, const std::string& output, bool thin, const std::string& basePath) {
  // Only the first lack is told, so a call without any arguments hears of ROOTFS alone.
  if (!haveRootfs) {
    return "missing ROOTFS";
  }
  if (output.empty()) {
    return "missing -o FILE";
  }
  // An empty basePath can only mean that --base was not given, since the parsing loop refuses an
  // empty value.
  return thin && basePath.empty() ? kThinNeedsBase : nullptr;
}

}  // namespace

int RunDbCommand(const std::vector<std::string>& args, Console& console) {
  // Answered before the options are parsed, so help needs neither ROOTFS nor -o.
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  std::string rootfs;
  std::string output;
  uint32_t preset = kDefaultXzPreset;
  // Stays 0 when -j is not given, which is outside the 1 to 256 of the help and leaves the number
  // of jobs to the build.
  unsigned jobs = 0;
  std::string basePath;
  // Kept apart from rootfs so that an operand that is an empty string still counts as given.
  bool haveRootfs = false;
  bool quiet = false;
  bool thin = false;
  MetadataArguments metadata;
  // Each entry holds the option's names and whether it takes a value. The third member is set for
  // --exclude alone, the option that may be repeated.
  OptionReader reader(args, {{{"-o", "--output"}, true},
                             {{"--xz-preset"}, true},
                             {{"--base"}, true},
                             {{"--all-root"}, false},
                             {{"--keep-owners"}, false},
                             {{"--device-table"}, true},
                             {{"--exclude"}, true, true},
                             {{"--no-default-excludes"}, false},
                             {{"--content-per-file"}, false},
                             {{"--quiet"}, false},
                             {{"-j", "--jobs"}, true},
                             {{"--thin"}, false}});
  OptionReader::Item item;
  while (reader.Next(item)) {
    // The reader's own error is reported before the item's kind or option is looked at.
    if (!item.error.empty()) {
      return UsageError(console, "db", item.error);
    }
    if (item.kind == OptionReader::ItemKind::kOperand) {
      // A second operand is refused, not taken in place of the first: "db a b -o f" fails on b.
      if (haveRootfs) {
        return UsageError(console, "db", "unexpected argument " + item.arg);
      }
      rootfs = item.arg;
      haveRootfs = true;
    } else if (item.kind == OptionReader::ItemKind::kUnknownOption) {
      return UsageError(console, "db", "unknown option " + item.arg);
    } else if (item.option == kOutput) {
      // Refusing an empty name here lets MissingArgument take an empty output to mean that -o was
      // not given.
      if (item.missingValue || item.value.empty()) {
        return UsageError(console, "db", item.arg + " needs a file name");
      }
      output = item.value;
    } else if (item.option == kBase && !item.missingValue && !item.value.empty()) {
      basePath = item.value;
    } else if (item.option == kBase) {
      // Reached only when the value is absent or empty, as the branch before this one takes every
      // other --base.
      return UsageError(console, "db", "--base needs a package database or a package");
    } else if (item.option == kQuiet || item.option == kThin) {
      (item.option == kQuiet ? quiet : thin) = true;
    } else if (std::string message; item.option == kJobs ? !ReadEncodingOption(item, true, preset, jobs, message)
                                                         : !ReadTailOption(item, preset, metadata, message)) {
      // Covers a wrong value of --jobs, --xz-preset or a metadata option. The message variable
      // belongs to this last branch, and the reader that returned false has filled it.
      return UsageError(console, "db", message);
    }
  }
  // Checked only after the loop because options come in any order: --thin may stand before its
  // --base.
  if (const char* missing = MissingArgument(haveRootfs, output, thin, basePath); missing != nullptr) {
    return UsageError(console, "db", missing);
  }

  // The metadata options and the base are not in these options yet; BuildAndTell adds them, since
  // reading their files can fail.
  DbBuildOptions options = ConsoleBuildOptions(console, "db", preset, quiet);
  options.jobs = jobs;
  options.thin = thin;
  return BuildAndTell(console, rootfs, output, basePath, metadata, options);
}

}  // namespace norv::tools
