/*
 * Carries out the extract command: it turns the arguments into a package path, an index and an
 * output path, verifies the package and copies one payload out. Parsing and extraction go through
 * the same package object and both report through its ErrorMessage, so the order of the checks at
 * the end decides which result the user sees. Wrong calls leave before that object is created.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"

namespace norv::tools {

namespace {

const char kUsage[] =
    "Usage: fwpack extract [--progress] PKG INDEX OUT\n"
    "\n"
    "Verifies the package PKG as the device does and copies the payload of\n"
    "inner file INDEX (0 for the first) to OUT, the way the device extracts\n"
    "it: OUT is replaced as a whole (a symbolic link at OUT is replaced, not\n"
    "followed), gets mode 0755 less the umask, and is left as it was when the\n"
    "extraction fails.\n"
    "\n"
    "An inner file whose own digest matched is extracted even when a later\n"
    "part of the package is damaged; a warning then names the damage.\n"
    "\n"
    "Options:\n"
    "  --progress  also show the reader's progress lines (hidden by default)\n"
    "  -h, --help  show this text\n"
    "\n"
    "Exit status: 0 when OUT was written, 1 when it was not, 2 for a wrong call.\n";

bool ParseIndex(const std::string& text, uint32_t& index) {
  // Ten digits are enough for 4294967295 and keep the 64-bit sum below from overflowing. The limit
  // counts leading zeros too, so 00000000001 is refused.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // 4294967296 has ten digits and gets through the loop, so the range is checked before the
  // narrowing cast.
  if (value > UINT32_MAX) {
    return false;
  }
  index = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int RunExtractCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  bool progress = false;
  std::vector<std::string> operands;
  std::string wrong;
  if (!SplitProgressOption(args, progress, operands, wrong)) {
    return UsageError(console, "extract", wrong);
  }
  if (operands.size() != 3) {
    return UsageError(console, "extract", "expects PKG INDEX OUT");
  }
  uint32_t index = 0;
  if (!ParseIndex(operands[1], index)) {
    return UsageError(console, "extract", "INDEX must be a number from 0 to 4294967295, not '" + operands[1] + "'");
  }
  const std::string& path = operands[0];
  const std::string& output = operands[2];

  upgradeFile::UpgradeFile package(path);
  bool parsed = false;
  bool attempted = false;
  bool extracted = false;
  {
    // The reader's lines go to standard output, so they are muted just for this block; the result
    // line below must still appear.
    QuietStdout quiet(!progress);
    parsed = package.ParseFile();
    // A failed parse keeps the inner files verified before the failure, and
    // those can still be extracted.
    if (parsed || index < package.InnerFiles().size()) {
      attempted = true;
      extracted = package.ExtractFile(index, output);
    }
  }
  // Nothing was tried when the parse failed before reaching this index, so the message is the
  // parse's own.
  if (!attempted) {
    return Failure(console, "extract", package.ErrorMessage());
  }
  if (!extracted) {
    return Failure(console, "extract", package.ErrorMessage());
  }
  // OUT was written, so damage further on is a warning and the exit status stays 0.
  if (!parsed) {
    console.err << "fwpack extract: warning: " << path << ": " << package.ErrorMessage() << "; inner file " << index
                << " itself was verified\n";
  }
  // Indexing the list relies on ExtractFile succeeding only for an index that exists.
  console.out << "Extracted inner file " << index << " (" << package.InnerFiles()[index]->FileSize() << " bytes) to "
              << output << "\n";
  return 0;
}

}  // namespace norv::tools
