#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/option_reader.h"
#include "tools/read/package_signing.h"

namespace norv::tools {
namespace {

const char kUsage[] =
    "Usage: fwpack sign --key PRIVATE.pem [--version N] PKG\n"
    "\n"
    "Signs the package PKG in place: a signature block over its bytes up to\n"
    "the package end follows them, and replaces any block (or other bytes)\n"
    "that followed before. PKG is replaced as a whole, keeping its mode.\n"
    "A device that holds the matching public key installs the package; one\n"
    "that recorded a higher version refuses it.\n"
    "\n"
    "Options:\n"
    "  --key FILE     PEM private key: Ed25519, ECDSA P-256, or RSA of 3072\n"
    "                 bits or more (unencrypted)\n"
    "  --version N    the package's version, 1 or more (default: none, 0);\n"
    "                 --version as the only argument shows fwpack's version\n"
    "  -h, --help     show this text\n"
    "\n"
    "Exit status: 0 when PKG was signed, 1 when not, 2 for a wrong call.\n";

}  // namespace

int RunSignCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  constexpr size_t kKey = 0;
  OptionReader reader(args, {{{"--key"}, true}, {{"--version"}, true}});
  OptionReader::Item item;
  std::string key;
  uint64_t version = 0;
  std::vector<std::string> operands;
  while (reader.Next(item)) {
    if (!item.error.empty()) {
      return UsageError(console, "sign", item.error);
    }
    if (item.kind == OptionReader::ItemKind::kUnknownOption) {
      return UsageError(console, "sign", "unknown option '" + item.arg + "'");
    }
    if (item.kind == OptionReader::ItemKind::kOperand) {
      operands.push_back(item.arg);
    } else if (item.option == kKey) {
      if (item.missingValue || item.value.empty()) {
        return UsageError(console, "sign", "--key needs a file");
      }
      key = item.value;
    } else if (item.missingValue || !ParseSignedVersion(item.value, version)) {
      return UsageError(console, "sign", "--version takes a number from 1 to 18446744073709551615");
    }
  }
  if (key.empty()) {
    return UsageError(console, "sign", "missing --key");
  }
  if (operands.size() != 1) {
    return UsageError(console, "sign", operands.empty() ? "missing PKG" : "expects one PKG");
  }
  std::string summary;
  std::string error;
  if (!SignPackage(operands[0], key, version, summary, error)) {
    return Failure(console, "sign", error);
  }
  console.out << "Signed " << operands[0] << ": " << summary << "\n";
  return 0;
}

}  // namespace norv::tools
