#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"build", "build a complete upgrade package from a root file system tree", norv::tools::RunBuildCommand},
    {"db", "build the package database from a root file system tree", norv::tools::RunDbCommand},
    {"pack", "write a package from inner files given in order", norv::tools::RunPackCommand},
    {"inspect", "verify a package and show its headers", norv::tools::RunInspectCommand},
    {"extract", "verify a package and extract one inner file", norv::tools::RunExtractCommand},
};

void PrintUsage() {
  std::printf(
      "Usage: fwpack COMMAND [ARGS...]\n"
      "       fwpack COMMAND --help\n"
      "\n"
      "Builds and examines upgrade packages on the build host.\n"
      "\n"
      "Commands:\n");
  for (const Command& command : kCommands) {
    std::printf("  %-8s %s\n", command.name, command.summary);
  }
  std::printf(
      "\n"
      "Exit status: 0 on success, 1 when the operation failed, 2 for a wrong call.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    (void)std::fprintf(stderr, "fwpack: missing command (try 'fwpack --help')\n");
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintUsage();
    return 0;
  }
  for (const Command& command : kCommands) {
    if (args[0] == command.name) {
      return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  (void)std::fprintf(stderr, "fwpack: unknown command '%s' (try 'fwpack --help')\n", args[0].c_str());
  return 2;
}
