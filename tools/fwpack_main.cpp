/*
 * Dispatches a command line to one of the fwpack commands. The first argument is looked up in a
 * table that also feeds the help text, so a new command needs one new row there. The chosen
 * function gets the remaining arguments and the console, and its return value becomes the exit
 * status.
 */
#include "tools/fwpack_main.h"

#include "tools/commands.h"

namespace norv::tools {
namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>& args, Console& console);
};

// Fields in the order name, summary, run; the help lists the rows in this order.
const Command kCommands[] = {
    {"build", "build a complete upgrade package from a root file system tree", RunBuildCommand},
    {"db", "build the package database from a root file system tree", RunDbCommand},
    {"pack", "write a package from inner files given in order", RunPackCommand},
    {"inspect", "verify a package and show its headers", RunInspectCommand},
    {"extract", "verify a package and extract one inner file", RunExtractCommand},
    {"sign", "sign a package in place with a private key", RunSignCommand},
    {"verify", "check a package's signature against public keys", RunVerifyCommand},
    {"diff", "show what an upgrade from one package to another changes", RunDiffCommand},
};

void PrintUsage(Console& console) {
  console.out << "Usage: fwpack COMMAND [ARGS...]\n"
                 "       fwpack COMMAND --help\n"
                 "\n"
                 "Builds and examines upgrade packages on the build host.\n"
                 "\n"
                 "Commands:\n";
  for (const Command& command : kCommands) {
    // Pads the name to 8 columns so that the summaries line up; a longer name would push its
    // summary to the right.
    console.out << Printf("  %-8s %s\n", command.name, command.summary);
  }
  console.out << "\n"
                 "Exit status: 0 on success, 1 when the operation failed, 2 for a wrong call.\n";
}

}  // namespace

int FwpackMain(const std::vector<std::string>& args, Console& console) {
  if (args.empty()) {
    console.err << "fwpack: missing command (try 'fwpack --help')\n";
    return 2;
  }
  // Tested in first place only, so "fwpack db --help" reaches the db command, which receives
  // "--help" as its first argument.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintUsage(console);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (args[0] == command.name) {
      return command.run(std::vector<std::string>(args.begin() + 1, args.end()), console);
    }
  }
  console.err << "fwpack: unknown command '" << args[0] << "' (try 'fwpack --help')\n";
  return 2;
}

}  // namespace norv::tools
