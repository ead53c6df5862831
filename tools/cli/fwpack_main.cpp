/*
 * Picks what a fwpack call does from its first argument: the program's version, its help, or an
 * entry of the command table, whose function gets the remaining arguments and returns the exit
 * status. The usage text, the help lookup and the normal call all read the same table, so a
 * command added there is known to all three. The program's own words are matched before the table
 * is searched, so a command named like one of them would not be reached.
 */
#include "tools/cli/fwpack_main.h"

#include "common/version.h"
#include "tools/cli/commands.h"

namespace norv::tools {
namespace {

// name and summary are printed and run is called without a null test, so an entry has to set all
// three.
struct Command {
  const char* name = nullptr;
  const char* summary = nullptr;
  int (*run)(const std::vector<std::string>& args, Console& console) = nullptr;
  // The command has a --version N option of its own: only "--version" as
  // its one argument asks for the program's version.
  bool ownsVersion = false;
};

// The usage text lists the commands in this order. An entry without the fourth value gets
// ownsVersion false.
const Command kCommands[] = {
    {"build", "build a complete upgrade package from a root file system tree", RunBuildCommand, true},
    {"db", "build the package database from a root file system tree", RunDbCommand},
    {"pack", "write a package from inner files given in order", RunPackCommand},
    {"inspect", "verify a package and show its headers", RunInspectCommand},
    {"extract", "verify a package and extract one inner file", RunExtractCommand},
    {"sign", "sign a package in place with a private key", RunSignCommand, true},
    {"verify", "check a package's signature against public keys", RunVerifyCommand},
    {"diff", "show what an upgrade from one package to another changes", RunDiffCommand},
    {"publish", "add packages to a release folder and sign its index", RunPublishCommand},
};

void PrintUsage(Console& console) {
  console.out << "Usage: fwpack COMMAND [ARGS...]\n"
                 "       fwpack COMMAND --help\n"
                 "       fwpack help COMMAND\n"
                 "       fwpack --version\n"
                 "\n"
                 "Builds and examines upgrade packages on the build host.\n"
                 "\n"
                 "Commands:\n";
  for (const Command& command : kCommands) {
    console.out << Printf("  %-8s %s\n", command.name, command.summary);
  }
  console.out << "\n"
                 "Exit status: 0 on success, 1 when the operation failed, 2 for a wrong call.\n";
}

// Names must match exactly, with no abbreviations. The result points into the static table, so it
// stays valid; null means there is no such command.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

// "--version" before any "--", or as the one argument of a command that has
// a --version option of its own.
bool WantsVersion(const std::vector<std::string>& args, bool ownsVersion) {
  // For such a command "--version 7" is two arguments and goes on to the command; "--version"
  // alone prints the program's version.
  if (ownsVersion) {
    return args.size() == 1 && args[0] == "--version";
  }
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    if (arg == "--version") {
      return true;
    }
  }
  return false;
}

int UnknownCommand(Console& console, const std::string& name) {
  console.err << "fwpack: unknown command '" << name << "' (try 'fwpack --help')\n";
  return 2;
}

}  // namespace

int FwpackMain(const std::vector<std::string>& args, Console& console) {
  if (args.empty()) {
    console.err << "fwpack: missing command (try 'fwpack --help')\n";
    return 2;
  }
  if (args[0] == "--version") {
    console.out << "fwpack " << kProductVersion << "\n";
    return 0;
  }
  // Too many names are refused first, the next test takes exactly one, and a bare "help" falls
  // through to the usage text.
  if (args[0] == "help" && args.size() > 2) {
    console.err << "fwpack help: expects at most one COMMAND (try 'fwpack --help')\n";
    return 2;
  }
  if (args[0] == "help" && args.size() == 2) {
    const Command* command = FindCommand(args[1]);
    // The command prints its own help, so the text is kept in one place.
    return command == nullptr ? UnknownCommand(console, args[1]) : command->run({"--help"}, console);
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintUsage(console);
    return 0;
  }
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) {
    return UnknownCommand(console, args[0]);
  }
  // args is not empty here, so begin() + 1 is in range; a command given alone gets an empty list.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (WantsVersion(rest, command->ownsVersion)) {
    console.out << "fwpack " << kProductVersion << "\n";
    return 0;
  }
  return command->run(rest, console);
}

}  // namespace norv::tools
