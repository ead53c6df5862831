#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/fdio.h"
#include "package/package_writer.h"
#include "tools/build/db_builder.h"
#include "tools/build/elf_check.h"
#include "tools/build/xz_encoder.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/db_console.h"
#include "tools/cli/option_reader.h"
#include "tools/read/package_signing.h"
#include "tools/support/interrupt_cleanup.h"
#include "tools/support/output_check.h"
#include "tools/support/scratch_directory.h"

namespace norv::tools {
namespace {

constexpr const char kUsage[] =
    "Usage: fwpack build --rootfs DIR (--validator FILE --sqlite FILE | --thin)\n"
    "                    [--inner0 FILE] [--inner1 FILE] [--xz-preset N] [-j N] [-o OUT]\n"
    "                    [--sign-key PRIVATE.pem [--version N]\n"
    "                     [--passphrase-file F | --passphrase-env NAME]] [--base BASE]\n"
    "                    [--strict] [--allow-arch ARCH] [--quiet]\n"
    "                    [--all-root | --keep-owners] [--device-table FILE]\n"
    "                    [--exclude PATTERN]... [--no-default-excludes] [--content-per-file]\n"
    "                    [--compatible PRODUCT] [--thin]\n"
    "Makes a whole package in one step. Its inner files are:\n"
    "  0  --inner0 FILE (empty when omitted)\n"
    "  1  --inner1 FILE (empty when omitted)\n"
    "  2  --validator FILE, the validator program (empty with --thin)\n"
    "  3  --sqlite FILE, the SQLite shared library (empty with --thin)\n"
    "  4  the package database built from DIR, as by fwpack db\n"
    "A device never installs 0 and 1, which the package only carries: it\n"
    "extracts 2, 3 and 4.\n"
    "\n"
    "Upload the package as /tmp/ramdisk/ud..., or as /tmp/ud<seconds> with the\n"
    "seconds of the device's clock at the upload: each run first removes every\n"
    "/tmp/ud* whose number lies outside the device's current 1000-second\n"
    "window and its two neighbours, so a name taken from this host's clock can\n"
    "be lost when the clocks differ by 1000 s or more, and is at 2000 s.\n"
    "\n"
    "  -o, --output OUT   package to write (default: ud<epoch seconds of this\n"
    "                     host> here; rename it at the upload)\n"
    "  --xz-preset N      as for fwpack db (default 6)\n"
    "  -j, --jobs N       as for fwpack db (default: one per core, within half the RAM)\n"
    "  --sign-key FILE    sign the package as fwpack sign does\n"
    "  --version N        the signed version (with --sign-key); --version as the\n"
    "                     only argument shows fwpack's version instead\n"
    "  --passphrase-file F, --passphrase-env NAME\n"
    "                     the passphrase of an encrypted --sign-key, as for\n"
    "                     fwpack sign\n"
    "  --base BASE        make a delta package for devices that run BASE (its\n"
    "                     package or package database): files whose path, size\n"
    "                     and SHA-1 are the same there carry no content, and a\n"
    "                     device that does not hold them is left unchanged\n"
    "  --thin             with --base: a thin delta, whose database holds only\n"
    "                     the entries added or changed since BASE and the paths\n"
    "                     removed; a device takes it only when the state it\n"
    "                     kept of its last run is BASE's (or this package's).\n"
    "                     It carries no validator and no library: the device\n"
    "                     runs its own /usr/sbin/treemend, which must read the\n"
    "                     database's format, and keeps its library\n"
    "  --strict           refuse a validator or library that is no 32-bit ARM\n"
    "                     ELF executable or shared library (default: a warning)\n"
    "  --allow-arch ARCH  accept that architecture too (x86-64, aarch64, ...)\n"
    "  --quiet            no progress lines\n"
    "  --all-root, --keep-owners, --device-table FILE, --exclude PATTERN,\n"
    "  --no-default-excludes, --content-per-file  as for fwpack db (device-local\n"
    "                     state such as /var/lib/fwpilot and /etc/machine-id is\n"
    "                     left out)\n"
    "  --compatible PRODUCT  the product the package is for (1 to 128 visible\n"
    "                     ASCII characters), recorded in the database and,\n"
    "                     with --sign-key, in the signed statement (block\n"
    "                     format 2, which devices of before it refuse)\n"
    "  -h, --help         show this text\n";

// Catches a wrong input name before the database, which may take long, is built.
bool CheckInput(const std::string& option, const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = option + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = option + " " + path + ": not a regular file";
    return false;
  }
  norv::io::UniqueFd fd = norv::io::Open(path, O_RDONLY);
  if (!fd.Valid()) {
    error = option + " " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool RenamePackage(const std::string& from, const std::string& to, std::string& error) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error = "cannot rename " + from + " to " + to + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

struct Input {
  const char* option;
  std::string path;
};

struct BuildArguments {
  Input rootfs{"--rootfs", {}};
  Input validator{"--validator", {}};
  Input sqlite{"--sqlite", {}};
  Input inner0{"--inner0", {}};
  Input inner1{"--inner1", {}};
  std::string output;
  uint32_t preset = kDefaultXzPreset;
  unsigned jobs = 0;  // the builder's default
  std::string signKey;
  std::string passphraseFile;
  std::string passphraseEnv;
  uint64_t version = 0;
  std::string base;
  bool thin = false;
  bool strict = false;
  std::string allowedArch;
  bool quiet = false;
  std::string compatible;
  MetadataArguments metadata;
};

// --sign-key FILE (isKey) or --version N.
bool ReadSigningOption(const OptionReader::Item& item, bool isKey, BuildArguments& arguments, std::string& message) {
  if (isKey) {
    if (item.missingValue || item.value.empty()) {
      message = "--sign-key needs a file";
      return false;
    }
    arguments.signKey = item.value;
    return true;
  }
  if (item.missingValue || !ParseSignedVersion(item.value, arguments.version)) {
    message = "--version takes a number from 1 to 18446744073709551615";
    return false;
  }
  return true;
}

// --strict (0), --allow-arch ARCH (1) or --quiet (2).
bool ReadCheckOption(const OptionReader::Item& item, size_t which, BuildArguments& arguments, std::string& message) {
  if (which == 0) {
    arguments.strict = true;
  } else if (which == 2) {
    arguments.quiet = true;
  } else if (item.missingValue || item.value.empty()) {
    message = "--allow-arch needs an architecture (x86-64, aarch64, ...)";
    return false;
  } else {
    arguments.allowedArch = item.value;
  }
  return true;
}

// The validator and the library run on the device: a warning, or with
// --strict a failure, for any other kind of file.
bool CheckBinaries(const BuildArguments& arguments, Console& console, std::string& error) {
  for (const Input* input : {&arguments.validator, &arguments.sqlite}) {
    std::string problem;
    if (input->path.empty() || CheckDeviceBinary(input->path, arguments.allowedArch, problem)) {
      continue;
    }
    const std::string text = std::string(input->option) + " " + input->path + ": " + problem;
    if (arguments.strict) {
      error = text;
      return false;
    }
    console.err << "fwpack build: warning: " << text << "\n";
  }
  return true;
}

// Everything that can be checked before the long part: the inputs, the
// output's place, the binaries' architecture.
bool CheckBeforeWork(const BuildArguments& arguments, Console& console, std::string& error) {
  for (const Input* input : {&arguments.validator, &arguments.sqlite, &arguments.inner0, &arguments.inner1}) {
    if (!input->path.empty() && !CheckInput(input->option, input->path, error)) {
      return false;
    }
  }
  if (IsInsideTree(arguments.rootfs.path, arguments.output)) {
    error = "cannot write " + arguments.output + " inside the tree it packs (" + arguments.rootfs.path + ")";
    return false;
  }
  return CheckOutputPath(arguments.output, error) && CheckBinaries(arguments, console, error);
}

// The options' indexes in the reader's table: the five inputs first.
constexpr size_t kOutput = 5;
constexpr size_t kPreset = kOutput + 1;
constexpr size_t kSignKey = kPreset + 1;
constexpr size_t kStrict = kSignKey + 2;
// --strict, --allow-arch and --quiet come before --base, then --all-root
// to --content-per-file in MetadataOption's order.
constexpr size_t kBase = kStrict + 3;
constexpr size_t kAllRoot = kBase + 1;
constexpr size_t kJobs = kAllRoot + 6;
constexpr size_t kPassphraseFile = kJobs + 1;
constexpr size_t kPassphraseEnv = kPassphraseFile + 1;
constexpr size_t kCompatible = kPassphraseEnv + 1;
constexpr size_t kThin = kCompatible + 1;

// A path or file name: false with message set when it is missing.
bool ReadName(const OptionReader::Item& item, const std::string& what, std::string& name, std::string& message) {
  if (item.missingValue || item.value.empty()) {
    message = what;
    return false;
  }
  name = item.value;
  return true;
}

// One option of the table into arguments.
bool ReadOption(const OptionReader::Item& item, Input* const* inputs, BuildArguments& arguments, std::string& message) {
  if (item.option < kOutput) {
    Input& input = *inputs[item.option];
    return ReadName(item, std::string(input.option) + " needs a path", input.path, message);
  }
  if (item.option == kOutput) {
    return ReadName(item, item.arg + " needs a file name", arguments.output, message);
  }
  if (item.option == kPreset || item.option == kJobs) {
    return ReadEncodingOption(item, item.option == kJobs, arguments.preset, arguments.jobs, message);
  }
  if (item.option == kPassphraseFile) {
    return ReadName(item, "--passphrase-file needs a file", arguments.passphraseFile, message);
  }
  if (item.option == kPassphraseEnv) {
    return ReadName(item, "--passphrase-env needs a variable name", arguments.passphraseEnv, message);
  }
  if (item.option == kCompatible) {
    return ReadCompatible(item, arguments.compatible, message);
  }
  if (item.option == kThin) {
    arguments.thin = true;
    return true;
  }
  if (item.option == kBase) {
    return ReadName(item, "--base needs a package or a package database", arguments.base, message);
  }
  if (item.option >= kAllRoot && item.option < kJobs) {
    return ReadMetadataOption(item, static_cast<MetadataOption>(item.option - kAllRoot), arguments.metadata, message);
  }
  if (item.option >= kStrict) {
    return ReadCheckOption(item, item.option - kStrict, arguments, message);
  }
  return ReadSigningOption(item, item.option == kSignKey, arguments, message);
}

// Reads the arguments into arguments. False with message set at the first
// argument the command does not know or that lacks its value.
bool ReadArguments(const std::vector<std::string>& args, BuildArguments& arguments, std::string& message) {
  Input* const inputs[] = {&arguments.rootfs, &arguments.validator, &arguments.sqlite, &arguments.inner0,
                           &arguments.inner1};
  std::vector<OptionReader::Option> options;
  for (const Input* input : inputs) {
    options.push_back({{input->option}, true});
  }
  options.push_back({{"-o", "--output"}, true});
  options.push_back({{"--xz-preset"}, true});
  options.push_back({{"--sign-key"}, true});
  options.push_back({{"--version"}, true});
  options.push_back({{"--strict"}, false});
  options.push_back({{"--allow-arch"}, true});
  options.push_back({{"--quiet"}, false});
  options.push_back({{"--base"}, true});
  options.push_back({{"--all-root"}, false});
  options.push_back({{"--keep-owners"}, false});
  options.push_back({{"--device-table"}, true});
  options.push_back({{"--exclude"}, true, true});
  options.push_back({{"--no-default-excludes"}, false});
  options.push_back({{"--content-per-file"}, false});
  options.push_back({{"-j", "--jobs"}, true});
  options.push_back({{"--passphrase-file"}, true});
  options.push_back({{"--passphrase-env"}, true});
  options.push_back({{"--compatible"}, true});
  options.push_back({{"--thin"}, false});
  OptionReader reader(args, options);
  OptionReader::Item item;
  while (reader.Next(item)) {
    if (!item.error.empty()) {
      message = item.error;
      return false;
    }
    if (item.kind != OptionReader::ItemKind::kOption) {
      message =
          (item.kind == OptionReader::ItemKind::kUnknownOption ? "unknown option " : "unexpected argument ") + item.arg;
      return false;
    }
    if (!ReadOption(item, inputs, arguments, message)) {
      return false;
    }
  }
  return true;
}

// The inputs every build needs and the options that only go together.
// False with message set otherwise.
bool CheckCombination(const BuildArguments& arguments, std::string& message) {
  for (const Input* input : {&arguments.rootfs, &arguments.validator, &arguments.sqlite}) {
    if (input->path.empty() && (input == &arguments.rootfs || !arguments.thin)) {
      message = std::string("missing ") + input->option;
      return false;
    }
  }
  if (arguments.thin && arguments.base.empty()) {
    message = kThinNeedsBase;
  } else if (arguments.thin && (!arguments.validator.path.empty() || !arguments.sqlite.path.empty())) {
    message = "--thin carries no validator or library: leave out --validator and --sqlite";
  } else if (arguments.version != 0 && arguments.signKey.empty()) {
    message = "--version needs --sign-key";
  } else if ((!arguments.passphraseFile.empty() || !arguments.passphraseEnv.empty()) && arguments.signKey.empty()) {
    message = "a passphrase needs --sign-key";
  } else if (!arguments.passphraseFile.empty() && !arguments.passphraseEnv.empty()) {
    message = "--passphrase-file and --passphrase-env exclude each other";
  } else {
    return true;
  }
  return false;
}

}  // namespace

int RunBuildCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  BuildArguments arguments;
  std::string message;
  if (!ReadArguments(args, arguments, message)) {
    return UsageError(console, "build", message);
  }
  const Input& rootfs = arguments.rootfs;
  const Input& validator = arguments.validator;
  const Input& sqlite = arguments.sqlite;
  const Input& inner0 = arguments.inner0;
  const Input& inner1 = arguments.inner1;
  std::string& output = arguments.output;
  if (!CheckCombination(arguments, message)) {
    return UsageError(console, "build", message);
  }
  SigningKeyFile signKey{arguments.signKey, std::nullopt};
  std::string passphraseError;
  if (!ReadPassphrase(arguments.passphraseFile, arguments.passphraseEnv, signKey.passphrase, passphraseError)) {
    return Failure(console, "build", passphraseError);
  }
  if (output.empty()) {
    output = "ud" + std::to_string(static_cast<long long>(std::time(nullptr)));
  }

  std::string error;
  if (!CheckBeforeWork(arguments, console, error)) {
    return Failure(console, "build", error);
  }

  // Intermediate files beside the output, named as the package should show
  // them, and removed on every way out.
  ScratchDirectory scratch;
  if (!scratch.Create(output)) {
    return Failure(console, "build", "cannot create a temporary folder beside " + output + ": " + std::strerror(errno));
  }
  const std::string database = scratch.File("filesystem.db");
  const std::string empty = scratch.File("empty");
  if (!norv::io::Open(empty, O_CREAT | O_EXCL | O_WRONLY, 0600).Valid()) {
    return Failure(console, "build", "cannot create " + empty + ": " + std::strerror(errno));
  }
  LoadedBase base;
  DbBuildSummary summary;
  DbBuildOptions buildOptions = ConsoleBuildOptions(console, "build", arguments.preset, arguments.quiet);
  buildOptions.outputName = output;
  buildOptions.jobs = arguments.jobs;
  buildOptions.compatible = arguments.compatible;
  buildOptions.thin = arguments.thin;
  // The device table is read, and a malformed one refused, before the walk.
  if (!ApplyMetadataArguments(arguments.metadata, buildOptions, error) ||
      !UseDeltaBase(arguments.base, output, base, buildOptions, error) ||
      !BuildDatabase(rootfs.path, database, buildOptions, summary, error)) {
    return Failure(console, "build", error);
  }
  const std::vector<std::string> innerFiles = {
      inner0.path.empty() ? empty : inner0.path,
      inner1.path.empty() ? empty : inner1.path,
      validator.path.empty() ? empty : validator.path,
      sqlite.path.empty() ? empty : sqlite.path,
      database,
  };
  // A signed package is signed beside the output and renamed over it, so
  // the output is never an unsigned package.
  const std::string written = arguments.signKey.empty() ? output : scratch.File("package");
  const InterruptCleanup interrupt(InterruptCleanup::Removal::kTemporariesOf, written);
  if (!norv::upgradeFile::WritePackage(innerFiles, written, error)) {
    return Failure(console, "build", error);
  }
  std::string signedSummary;
  if (!arguments.signKey.empty() &&
      (!SignPackage(written, signKey, arguments.version, arguments.compatible, signedSummary, error) ||
       !RenamePackage(written, output, error))) {
    return Failure(console, "build", error);
  }
  console.out << output << ": database " << DescribeSummary(summary) << "\n";
  if (!signedSummary.empty()) {
    console.out << "Signed " << output << ": " << signedSummary << "\n";
  }
  return 0;
}

}  // namespace norv::tools
