/*
 * Carries out the pack command: it collects the output name and the input files and has
 * WritePackage write them as inner files. Mistakes in a single argument are reported as soon as it
 * is read, while a missing -o or an empty list can only be noticed after the loop. The interrupt
 * guard is set up once the call is known to be complete.
 */
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/option_reader.h"
#include "tools/support/interrupt_cleanup.h"

namespace norv::tools {

namespace {

const char kUsage[] =
    "Usage: fwpack pack -o OUT FILE...\n"
    "\n"
    "Writes the package OUT whose inner files are the given FILEs, in order:\n"
    "the first FILE becomes inner file 0. Each FILE is read once and must be a\n"
    "regular file (a FIFO or device is refused); there may be at most 16 FILEs\n"
    "(a device reads no more), the whole package must stay below 2 GiB, and the\n"
    "last of several FILEs must not be empty, because the device stops reading\n"
    "before an empty last inner file. Every FILE is checked\n"
    "before OUT is written; OUT is replaced as a whole, and only when every inner\n"
    "file was written.\n"
    "\n"
    "The package header's first text field records \"fwpack <version>\", each\n"
    "inner-file header's text the input's base name (at most 32 bytes); the\n"
    "other fields the device does not use are zero. See docs/package-format.md.\n"
    "\n"
    "The device uses inner files 2 (validator), 3 (SQLite library) and 4\n"
    "(package database); 'fwpack build' packs those for you.\n"
    "\n"
    "Options:\n"
    "  -o OUT      the package to write\n"
    "  -h, --help  show this text\n"
    "\n"
    "Exit status: 0 when the package was written, 1 when it could not be,\n"
    "2 for a wrong call.\n";

}  // namespace

int RunPackCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }

  std::string output;
  std::vector<std::string> inputs;
  // -o takes a value and is not marked repeatable, so the reader itself reports a second one as an
  // error.
  OptionReader reader(args, {{{"-o"}, true}});
  OptionReader::Item item;
  while (reader.Next(item)) {
    // Checked before the kind, since a repeated -o still arrives as kOption.
    if (!item.error.empty()) {
      return UsageError(console, "pack", item.error);
    }
    switch (item.kind) {
      case OptionReader::ItemKind::kOption:
        // -o is the only option declared, so item.option need not be looked at.
        if (item.missingValue) {
          return UsageError(console, "pack", "-o needs a file name");
        }
        if (!output.empty()) {
          return UsageError(console, "pack", "-o given twice");
        }
        output = item.value;
        break;
      case OptionReader::ItemKind::kUnknownOption:
        return UsageError(console, "pack", "unknown option '" + item.arg + "'");
      case OptionReader::ItemKind::kOperand:
        // The order on the command line gives the numbers: "a -o OUT b" makes a inner file 0 and b
        // inner file 1.
        inputs.push_back(item.arg);
        break;
    }
  }
  // An empty name, as in -o "", ends up here too and is reported as missing.
  if (output.empty()) {
    return UsageError(console, "pack", "missing -o OUT");
  }
  if (inputs.empty()) {
    return UsageError(console, "pack", "no inner files given");
  }

  std::string error;
  // Must be created before the write and live until it is over, so that an interrupt in between
  // can remove the temporaries of output. It needs a name: an unnamed object would be destroyed at
  // the end of its own statement.
  const InterruptCleanup interrupt(InterruptCleanup::Removal::kTemporariesOf, output);
  if (!upgradeFile::WritePackage(inputs, output, error)) {
    return Failure(console, "pack", error);
  }
  console.out << "Wrote " << output << " with " << inputs.size() << " inner file" << (inputs.size() == 1 ? "" : "s")
              << "\n";
  return 0;
}

}  // namespace norv::tools
