#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "package/package_writer.h"
#include "tools/cli_support.h"
#include "tools/commands.h"
#include "tools/db_builder.h"
#include "tools/db_console.h"
#include "tools/scratch_directory.h"
#include "tools/xz_encoder.h"

namespace norv::tools {
namespace {

constexpr const char kUsage[] =
    "Usage: fwpack build --rootfs DIR --validator FILE --sqlite FILE\n"
    "                    [--inner0 FILE] [--inner1 FILE] [--xz-preset N] [-o OUT]\n"
    "Makes a whole package in one step. Its inner files are:\n"
    "  0  --inner0 FILE (empty when omitted)\n"
    "  1  --inner1 FILE (empty when omitted)\n"
    "  2  --validator FILE, the validator program\n"
    "  3  --sqlite FILE, the SQLite shared library\n"
    "  4  the package database built from DIR, as by fwpack db\n"
    "\n"
    "  -o, --output OUT   package to write (default: ud<epoch seconds> here)\n"
    "  --xz-preset N      as for fwpack db (default 6)\n"
    "  -h, --help         show this text\n";

int UsageError(const std::string& message) { return norv::tools::UsageError("build", message); }

int Failure(const std::string& message) { return norv::tools::Failure("build", message); }

// Catches a wrong input name before the database, which may take long, is built.
bool CheckInput(const std::string& option, const std::string& path, std::string& error) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. It comes before the open
  // below because opening a FIFO for reading would block until a writer appears.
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

// Keeps an option's name next to its path so that messages can name both. An empty path means the
// option was not given, which ReadName keeps unambiguous by refusing an empty value.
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
};

// Takes the argument at i (and its value) into arguments. False with message
// set when the argument is not one the command knows or lacks its value.
bool TakeArgument(const std::vector<std::string>& args, size_t& i, BuildArguments& arguments, std::string& message) {
  const std::string& arg = args[i];
  std::string value;
  bool missing = false;
  for (Input* input :
       {&arguments.rootfs, &arguments.validator, &arguments.sqlite, &arguments.inner0, &arguments.inner1}) {
    if (TakeOption(args, i, {input->option}, value, missing)) {
      if (missing || value.empty()) {
        message = std::string(input->option) + " needs a path";
        return false;
      }
      input->path = value;
      return true;
    }
  }
  if (TakeOption(args, i, {"-o", "--output"}, value, missing)) {
    if (missing || value.empty()) {
      message = arg + " needs a file name";
      return false;
    }
    arguments.output = value;
    return true;
  }
  if (TakeOption(args, i, {"--xz-preset"}, value, missing)) {
    if (missing || !ParseXzPreset(value, arguments.preset)) {
      message = "--xz-preset takes 0 to 9, optionally followed by e";
      return false;
    }
    return true;
  }
  message = (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg;
  return false;
}

}  // namespace

int RunBuildCommand(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    (void)std::fputs(kUsage, stdout);
    return 0;
  }
  BuildArguments arguments;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string message;
    if (!TakeArgument(args, i, arguments, message)) {
      return UsageError(message);
    }
  }
  const Input& rootfs = arguments.rootfs;
  const Input& validator = arguments.validator;
  const Input& sqlite = arguments.sqlite;
  const Input& inner0 = arguments.inner0;
  const Input& inner1 = arguments.inner1;
  std::string& output = arguments.output;
  for (const Input* input : {&rootfs, &validator, &sqlite}) {
    if (input->path.empty()) {
      return UsageError(std::string("missing ") + input->option);
    }
  }
  if (output.empty()) {
    output = "ud" + std::to_string(static_cast<long long>(std::time(nullptr)));
  }

  std::string error;
  for (const Input* input : {&validator, &sqlite, &inner0, &inner1}) {
    if (!input->path.empty() && !CheckInput(input->option, input->path, error)) {
      return Failure(error);
    }
  }
  if (IsInsideTree(rootfs.path, output)) {
    return Failure("cannot write " + output + " inside the tree it packs (" + rootfs.path + ")");
  }

  // Intermediate files beside the output, named as the package should show
  // them, and removed on every way out.
  ScratchDirectory scratch;
  if (!scratch.Create(output)) {
    return Failure("cannot create a temporary folder beside " + output + ": " + std::strerror(errno));
  }
  const std::string database = scratch.File("filesystem.db");
  const std::string empty = scratch.File("empty");
  if (!norv::io::Open(empty, O_CREAT | O_EXCL | O_WRONLY, 0600).Valid()) {
    return Failure("cannot create " + empty + ": " + std::strerror(errno));
  }
  DbBuildSummary summary;
  if (!BuildDatabase(rootfs.path, database, ConsoleBuildOptions("build", arguments.preset), summary, error)) {
    return Failure(error);
  }
  const std::vector<std::string> innerFiles = {
      inner0.path.empty() ? empty : inner0.path,
      inner1.path.empty() ? empty : inner1.path,
      validator.path,
      sqlite.path,
      database,
  };
  if (!norv::upgradeFile::WritePackage(innerFiles, output, error)) {
    return Failure(error);
  }
  std::printf("%s: database %s\n", output.c_str(), DescribeSummary(summary).c_str());
  return 0;
}

}  // namespace norv::tools
