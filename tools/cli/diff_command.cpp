/*
 * Reads two package databases and prints what differs between them. ReadSide loads each side into
 * a DiffTree with a line on its kind, and for NEW also the delta's data. A thin NEW is completed
 * from OLD before DiffTrees compares the two. Nothing is printed until both sides have been read,
 * so a failure leaves no partial report.
 */
#include <string>
#include <vector>

#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/database_argument.h"
#include "tools/read/package_database_reader.h"
#include "tools/read/package_diff.h"

namespace norv::tools {
namespace {

const char kUsage[] =
    "Usage: fwpack diff OLD NEW\n"
    "\n"
    "Shows what an upgrade with NEW changes on a device that matches OLD. Each\n"
    "is a package database or a package (its inner file 4). One line per entry\n"
    "that differs, by path:\n"
    "  added KIND PATH ...    NEW lists it and OLD does not (or as another kind)\n"
    "  changed KIND PATH ...  content, perm, mode, owner (where recorded) or\n"
    "                         link target differ\n"
    "  removed KIND PATH      OLD lists it and NEW, a delta, names it as removed:\n"
    "                         the validator removes it (a folder only when empty)\n"
    "  unlisted KIND PATH     OLD lists it and NEW does not; it stays on the device\n"
    "A thin NEW (only what changed since its base) is read as OLD with its rows.\n"
    "KIND is dir, file or link. A file to write shows its size and the bytes of\n"
    "compressed content NEW carries for it; the summary adds them up.\n"
    "\n"
    "  -h, --help  show this text\n"
    "\n"
    "Exit status: 0 when both were read, 1 when one cannot be read, 2 for a\n"
    "wrong call.\n";

bool ReadSide(const std::string& path, DiffTree& tree, std::string& kind, std::string& error,
              DiffDelta* delta = nullptr) {
  // An extracted database lives only as long as this object, so both reads below must finish
  // before the function returns.
  DatabaseArgument argument;
  std::string line;
  // A package's database is extracted beside the package itself, so a scratch folder must be
  // possible there.
  if (!argument.Open(path, path, error)) {
    return false;
  }
  if (!ReadDiffTree(argument.DatabasePath(), tree, error, delta) ||
      !DescribeDatabaseKind(argument.DatabasePath(), line, error)) {
    // Open names the user's path by itself, but these readers name the extracted copy.
    error = argument.Explain(error);
    return false;
  }
  kind = line;
  return true;
}

}  // namespace

int RunDiffCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  std::vector<std::string> operands;
  for (const std::string& arg : args) {
    // A lone "-" counts as an operand, while "--" is refused as an unknown option.
    if (arg.size() > 1 && arg[0] == '-') {
      return UsageError(console, "diff", "unknown option '" + arg + "'");
    }
    operands.push_back(arg);
  }
  if (operands.size() != 2) {
    return UsageError(console, "diff", "expects OLD NEW");
  }
  DiffTree oldTree;
  DiffTree newTree;
  std::string oldKind;
  std::string newKind;
  std::string error;
  DiffDelta delta;
  if (!ReadSide(operands[0], oldTree, oldKind, error) || !ReadSide(operands[1], newTree, newKind, error, &delta)) {
    return Failure(console, "diff", error);
  }
  // Must come before the comparison: a thin NEW lacks the unchanged entries, which would otherwise
  // be reported as unlisted.
  if (delta.thin) {
    MergeThinRows(oldTree, delta, newTree);
  }
  const DiffReport report = DiffTrees(oldTree, newTree, delta.removed);
  console.out << "OLD " << operands[0] << ": " << oldKind << "\n"
              << "NEW " << operands[1] << ": " << newKind << "\n";
  for (const std::string& line : report.lines) {
    console.out << line << "\n";
  }
  console.out << report.summary << "\n";
  return 0;
}

}  // namespace norv::tools
