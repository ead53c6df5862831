/*
 * Reads the arguments of fwpack sign and runs one of three ways: sign PKG with a private key,
 * print the statement for an outside signer, or attach the signature that signer made.
 * RunSignCommand collects options and operands in SignArguments and has CheckCombination reject
 * mixes before Sign opens any file. Sign relies on those checks and hands the cryptographic work
 * to the functions of package_signing.h and outside_signature.h. The two outside steps share
 * nothing but what the user passes again.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/option_reader.h"
#include "tools/cli/outside_signature.h"
#include "tools/read/package_signing.h"

namespace norv::tools {
namespace {

const char kUsage[] =
    "Usage: fwpack sign --key PRIVATE.pem [--passphrase-file F | --passphrase-env NAME]\n"
    "                   [--version N] PKG\n"
    "       fwpack sign --print-statement --public-key PUBLIC.pem [--version N] PKG\n"
    "       fwpack sign --attach-signature SIG --public-key PUBLIC.pem [--version N] PKG\n"
    "\n"
    "Signs the package PKG in place: a signature block over its bytes up to\n"
    "the package end follows them, and replaces any block (or other bytes)\n"
    "that followed before. PKG is replaced as a whole, keeping its mode.\n"
    "A device that holds the matching public key installs the package; one\n"
    "that recorded a higher version refuses it. A signed PKG must stay below\n"
    "2 GiB.\n"
    "\n"
    "For a key kept elsewhere (a token, a signing service), sign in two\n"
    "steps: --print-statement writes to standard output the 96 bytes the\n"
    "signature covers; sign them (Ed25519: as they are; ECDSA P-256 and RSA:\n"
    "their SHA-256, by ECDSA with a DER signature or by RSA-PSS with MGF1\n"
    "SHA-256 and a 32-byte salt), then --attach-signature checks the\n"
    "signature against the same statement and appends the block. Give the\n"
    "same --public-key and --version to both steps.\n"
    "\n"
    "Options:\n"
    "  --key FILE               PEM private key: Ed25519, ECDSA P-256, or RSA\n"
    "                           of 3072 bits or more\n"
    "  --passphrase-file F      the first line of F opens an encrypted --key\n"
    "  --passphrase-env NAME    the variable NAME holds the passphrase\n"
    "  --version N              the package's version, 1 or more (default:\n"
    "                           none, 0); --version as the only argument\n"
    "                           shows fwpack's version\n"
    "  --print-statement        write the bytes to sign; PKG is not changed\n"
    "  --attach-signature SIG   append the block of the raw signature in SIG\n"
    "  --public-key FILE        the PEM public key of the outside signer\n"
    "  -h, --help               show this text\n"
    "\n"
    "No passphrase is ever asked for. Exit status: 0 when PKG was signed (or\n"
    "the statement written), 1 when not, 2 for a wrong call.\n";

// Same order as the option table in RunSignCommand, since item.option is a position in that table.
// The order differs from the publish command's, so the two lists cannot be swapped.
enum Option : size_t {
  kKey,
  kVersion,
  kPassphraseFile,
  kPassphraseEnv,
  kPrintStatement,
  kAttachSignature,
  kPublicKey,
};

struct SignArguments {
  std::string key;
  std::string passphraseFile;
  std::string passphraseEnv;
  // 0 means that no version was given. --version itself refuses 0, so the two cases stay apart.
  uint64_t version = 0;
  bool printStatement = false;
  // An empty string stands for an option not given, here and in the other strings; TakeValue lets
  // no empty value in.
  std::string attachSignature;
  std::string publicKey;
  // Collected without a limit; CheckCombination then insists on exactly one, the package.
  std::vector<std::string> operands;
};

// The value of an option that names a file or a variable, or "" with message.
bool TakeValue(const OptionReader::Item& item, const char* what, std::string& value, std::string& message) {
  if (item.missingValue || item.value.empty()) {
    // Cuts "--key=" down to "--key", so the message reads "--key needs a file". Without an equals
    // sign the whole argument is kept.
    message = item.arg.substr(0, item.arg.find('=')) + " needs " + what;
    return false;
  }
  value = item.value;
  return true;
}

// Stores one option, or leaves the reason in message. Values are checked here one at a time; how
// options go together is left to CheckCombination, because they may come in any order.
bool ReadOption(const OptionReader::Item& item, SignArguments& arguments, std::string& message) {
  switch (item.option) {
    case kKey:
      return TakeValue(item, "a file", arguments.key, message);
    case kPassphraseFile:
      return TakeValue(item, "a file", arguments.passphraseFile, message);
    case kPassphraseEnv:
      return TakeValue(item, "a variable name", arguments.passphraseEnv, message);
    case kPrintStatement:
      arguments.printStatement = true;
      return true;
    case kAttachSignature:
      return TakeValue(item, "a file", arguments.attachSignature, message);
    case kPublicKey:
      return TakeValue(item, "a file", arguments.publicKey, message);
    // Only --version is left for this branch. A new option needs a case of its own above, or its
    // value would be read as a version. The upper limit in the message is the largest 64-bit
    // number.
    default:
      if (item.missingValue || !ParseSignedVersion(item.value, arguments.version)) {
        message = "--version takes a number from 1 to 18446744073709551615";
        return false;
      }
      return true;
  }
}

// Which of the three ways was asked for, or "" with message.
bool CheckCombination(const SignArguments& a, std::string& message) {
  // True for both halves of the two-step form, which take a public key where signing here takes a
  // private one.
  const bool outside = a.printStatement || !a.attachSignature.empty();
  // The first rule that fails supplies the message, so later rules can build on earlier ones: past
  // the --key rules, signing here has a private key and the outside form has a public one.
  if (a.printStatement && !a.attachSignature.empty()) {
    message = "--print-statement and --attach-signature are two steps, one per call";
  } else if (outside && !a.key.empty()) {
    message = "--key signs here; the two-step form takes --public-key instead";
  } else if (outside && a.publicKey.empty()) {
    message = "missing --public-key";
  } else if (!outside && !a.publicKey.empty()) {
    message = "--public-key needs --print-statement or --attach-signature";
  } else if (!outside && a.key.empty()) {
    message = "missing --key";
  } else if (!a.passphraseFile.empty() && !a.passphraseEnv.empty()) {
    message = "--passphrase-file and --passphrase-env exclude each other";
  } else if ((!a.passphraseFile.empty() || !a.passphraseEnv.empty()) && a.key.empty()) {
    message = "a passphrase needs --key";
  } else if (a.operands.size() != 1) {
    message = a.operands.empty() ? "missing PKG" : "expects one PKG";
  } else {
    return true;
  }
  return false;
}

int Sign(const SignArguments& a, Console& console) {
  const std::string& path = a.operands[0];
  std::string summary;
  std::string error;
  // Returns without the "Signed" line below: standard output carries the raw statement, and any
  // further text would become part of what gets signed.
  if (a.printStatement) {
    std::vector<uint8_t> message;
    if (!PrintableStatement(path, a.publicKey, a.version, message, error)) {
      return Failure(console, "sign", error);
    }
    console.out.write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
    // The stream is flushed before success is reported, so a statement cut short by a full disk or
    // a closed pipe ends as a failure.
    return console.out.flush() ? 0 : Failure(console, "sign", "cannot write the statement");
  }
  if (!a.attachSignature.empty()) {
    // Public key and version are passed in again because the first step stores neither. The
    // statement is rebuilt from them, so another version than in the first step makes the
    // signature fail its check.
    if (!AttachSignature(path, a.attachSignature, a.publicKey, a.version, summary, error)) {
      return Failure(console, "sign", error);
    }
  } else {
    // The passphrase starts out absent, which is not the same as an empty one, and ReadPassphrase
    // fills it in. Its failure ends the command before SignPackage runs, so PKG stays untouched.
    SigningKeyFile key{a.key, std::nullopt};
    if (!ReadPassphrase(a.passphraseFile, a.passphraseEnv, key.passphrase, error) ||
        !SignPackage(path, key, a.version, summary, error)) {
      return Failure(console, "sign", error);
    }
  }
  console.out << "Signed " << path << ": " << summary << "\n";
  return 0;
}

}  // namespace

int RunSignCommand(const std::vector<std::string>& args, Console& console) {
  // Help is looked for first: the table below does not list it, and it should work even when the
  // other arguments are wrong.
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  OptionReader reader(args, {{{"--key"}, true},
                             {{"--version"}, true},
                             {{"--passphrase-file"}, true},
                             {{"--passphrase-env"}, true},
                             {{"--print-statement"}, false},
                             {{"--attach-signature"}, true},
                             {{"--public-key"}, true}});
  OptionReader::Item item;
  SignArguments arguments;
  std::string message;
  // Ends at the first bad argument, before any file is opened. Options and operands may be mixed,
  // and a repeated option keeps its last value.
  while (reader.Next(item)) {
    if (!item.error.empty()) {
      return UsageError(console, "sign", item.error);
    }
    if (item.kind == OptionReader::ItemKind::kUnknownOption) {
      return UsageError(console, "sign", "unknown option '" + item.arg + "'");
    }
    if (item.kind == OptionReader::ItemKind::kOperand) {
      arguments.operands.push_back(item.arg);
    } else if (!ReadOption(item, arguments, message)) {
      return UsageError(console, "sign", message);
    }
  }
  // Runs only once all arguments are in, since whether an option is allowed can depend on one that
  // follows it.
  if (!CheckCombination(arguments, message)) {
    return UsageError(console, "sign", message);
  }
  return Sign(arguments, console);
}

}  // namespace norv::tools
