/*
 * Checks one package file against a set of public keys and reports the result. The arguments are
 * read in full first, so a wrong call ends in UsageError before any key or package is opened.
 * After that the keys are loaded into a ring, the package is parsed, and VerifyPackage gets both.
 * Each stage returns at its first failure, so the signature check runs only with a ring that
 * loaded and a package that parsed.
 */
#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/option_reader.h"
#include "tools/read/package_signing.h"

namespace norv::tools {
namespace {

const char kUsage[] =
    "Usage: fwpack verify --key PUBLIC.pem [--key PUBLIC.pem...] PKG\n"
    "\n"
    "Checks PKG as a device that holds the given public keys does: the package\n"
    "must be valid, and its signature block must cover exactly its bytes up to\n"
    "the package end and be signed by one of the keys. The version is not\n"
    "compared with any installed one.\n"
    "\n"
    "Options:\n"
    "  --key FILE     a PEM public key the device trusts (repeatable)\n"
    "  -h, --help     show this text\n"
    "\n"
    "Exit status: 0 for a valid package signed by one of the keys, 1 otherwise\n"
    "(the reason goes to standard error), 2 for a wrong call.\n";

}  // namespace

int RunVerifyCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  OptionReader reader(args, {{{"--key"}, true, true}});
  OptionReader::Item item;
  std::vector<std::string> keys;
  std::vector<std::string> operands;
  while (reader.Next(item)) {
    if (!item.error.empty()) {
      return UsageError(console, "verify", item.error);
    }
    if (item.kind == OptionReader::ItemKind::kUnknownOption) {
      return UsageError(console, "verify", "unknown option '" + item.arg + "'");
    }
    if (item.kind == OptionReader::ItemKind::kOperand) {
      operands.push_back(item.arg);
    } else if (item.missingValue || item.value.empty()) {
      // --key is the one option declared, so what reaches this branch is --key. An empty value is
      // refused like a missing one and never becomes a file name in keys.
      return UsageError(console, "verify", "--key needs a file");
    } else {
      keys.push_back(item.value);
    }
  }
  if (keys.empty()) {
    return UsageError(console, "verify", "missing --key");
  }
  if (operands.size() != 1) {
    return UsageError(console, "verify", operands.empty() ? "missing PKG" : "expects one PKG");
  }
  const std::string& path = operands[0];
  signature::KeyRing ring;
  std::string error;
  if (!LoadPublicKeys(keys, ring, error)) {
    return Failure(console, "verify", error);
  }
  upgradeFile::UpgradeFile package(path);
  bool parsed = false;
  {
    // Silences what parsing prints. The block ends right after ParseFile, because standard output
    // must be back before the result line is written.
    QuietStdout quiet(true);
    parsed = package.ParseFile();
  }
  if (!parsed) {
    return Failure(console, "verify", path + ": " + package.ErrorMessage());
  }
  std::string summary;
  std::string reason;
  // summary is used only on success and reason only on failure.
  if (!VerifyPackage(path, package, ring, summary, reason)) {
    return Failure(console, "verify", path + ": " + reason);
  }
  console.out << path << ": valid, signed by " << summary << "\n";
  return 0;
}

}  // namespace norv::tools
