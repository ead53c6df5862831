/*
 * Reads the arguments of fwpack publish and takes one of three ways: check a folder, attach an
 * outside signature, or build a new index. RunPublishCommand fills PublishArguments option by
 * option, and CheckCombination refuses mixes that the chosen way cannot serve before the folder is
 * touched. Publish reads the current index with the key, enters the packages or the new share, and
 * stamps the result. It then signs and writes that text, or stages it and prints the bytes to
 * sign. The folder work is done by the functions of release_folder.h; the code here orders the
 * calls and turns errors into exit statuses.
 */
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "signature/detached_signer.h"
#include "signature/signer.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/option_reader.h"
#include "tools/cli/release_folder.h"
#include "tools/read/package_signing.h"

namespace norv::tools {
namespace {

const char kUsage[] =
    "Usage: fwpack publish --key PRIVATE.pem [--passphrase-file F | --passphrase-env NAME]\n"
    "                      [--rollout PERCENT] [--expires DAYS] [--compatible STRING] DIR PKG...\n"
    "       fwpack publish --key PRIVATE.pem --rollout PERCENT DIR\n"
    "       fwpack publish --verify --key PUBLIC.pem DIR\n"
    "       fwpack publish --print-statement --public-key PUBLIC.pem [OPTIONS] DIR [PKG...]\n"
    "       fwpack publish --attach-signature SIG --public-key PUBLIC.pem DIR\n"
    "\n"
    "Adds signed packages (full ones and deltas, told apart by their\n"
    "databases) to the release folder DIR and writes DIR/index.json and\n"
    "DIR/index.json.sig: the sequence number raised, the expiry set, the\n"
    "rollout share of the releases added given. With no PKG, --rollout\n"
    "changes only the share of the newest release. --verify checks a folder\n"
    "as a device would. The folder can be copied as it is to any static\n"
    "HTTPS host.\n"
    "\n"
    "For a key kept elsewhere, publish in two steps: --print-statement leaves\n"
    "the new index in DIR/index.json.next and writes to standard output the\n"
    "bytes to sign (Ed25519: as they are; ECDSA P-256 and RSA-PSS: their\n"
    "SHA-256); --attach-signature checks the raw signature in SIG against\n"
    "them and puts the index and its signature in place.\n"
    "\n"
    "Options:\n"
    "  --key FILE              the private key that signs the index (the\n"
    "                          public key with --verify)\n"
    "  --passphrase-file F     the first line of F opens an encrypted --key\n"
    "  --passphrase-env NAME   the variable NAME holds the passphrase\n"
    "  --rollout PERCENT       share of the fleet, 0 to 100 (default 100)\n"
    "  --expires DAYS          the index expires DAYS days from now (default 30)\n"
    "  --compatible STRING     the product string of the releases added\n"
    "  --verify                check DIR; change nothing\n"
    "  --print-statement       the first of the two steps\n"
    "  --attach-signature SIG  the second\n"
    "  --public-key FILE       the outside signer's PEM public key\n"
    "  -h, --help              show this text\n"
    "\n"
    "Exit status: 0 when the folder was written (or verified), 1 when not,\n"
    "2 for a wrong call.\n";

// The values are positions in the option table that RunPublishCommand hands to OptionReader. A new
// option must take the same place in both lists, or values land in the wrong field.
enum Option : size_t {
  kKey,
  kPassphraseFile,
  kPassphraseEnv,
  kRollout,
  kExpires,
  kCompatible,
  kVerify,
  kPrintStatement,
  kAttachSignature,
  kPublicKey,
};

struct PublishArguments {
  std::string key;
  std::string passphraseFile;
  std::string passphraseEnv;
  // In basis points, 0 to 10000. It is optional because 0 is a real share: only an absent value
  // means that --rollout was not given.
  std::optional<uint32_t> rollout;
  uint64_t expiresDays = 30;
  std::string compatible;
  bool verify = false;
  bool printStatement = false;
  // Empty means not given, as in the other strings; ReadOption refuses empty values, so the two
  // cannot be confused.
  std::string attachSignature;
  std::string publicKey;
  // The first is DIR, the others are packages in the order given.
  std::vector<std::string> operands;
};

// Turns a percentage into basis points, so two decimals survive: "12.5" becomes 1250 and "0.01"
// becomes 1. basisPoints is left alone on failure.
bool ParseRollout(const std::string& text, uint32_t& basisPoints) {
  char* end = nullptr;
  const double percent = std::strtod(text.c_str(), &end);
  // strtod accepts an empty text as 0 with end on the terminator, hence the test for empty. The
  // range is written as a negated "inside" test so that "nan", for which each comparison is false,
  // is refused too.
  if (text.empty() || end == nullptr || *end != '\0' || !(percent >= 0.0 && percent <= 100.0)) {
    return false;
  }
  // Rounded, not cut: a product that falls just below a whole number in floating point would
  // otherwise lose a basis point.
  basisPoints = static_cast<uint32_t>(std::lround(percent * 100.0));
  return true;
}

bool ReadOption(const OptionReader::Item& item, PublishArguments& a, std::string& message) {
  // The two flags without a value are let through; the others must bring a non-empty one. For
  // "--key=" the message names "--key", as the text is cut at the equals sign.
  if (item.option != kVerify && item.option != kPrintStatement && (item.missingValue || item.value.empty())) {
    message = item.arg.substr(0, item.arg.find('=')) + " needs a value";
    return false;
  }
  uint32_t basisPoints = 0;
  switch (static_cast<Option>(item.option)) {
    case kKey:
      a.key = item.value;
      return true;
    case kPassphraseFile:
      a.passphraseFile = item.value;
      return true;
    case kPassphraseEnv:
      a.passphraseEnv = item.value;
      return true;
    case kRollout:
      if (!ParseRollout(item.value, basisPoints)) {
        message = "--rollout takes a percentage from 0 to 100";
        return false;
      }
      a.rollout = basisPoints;
      return true;
    case kExpires:
      // Borrows the parser of signed versions, which takes whole numbers from 1. The upper limit
      // also keeps the sum in StampIndex small: 3650 days are 315360000 seconds.
      if (!ParseSignedVersion(item.value, a.expiresDays) || a.expiresDays > 3650) {
        message = "--expires takes a number of days from 1 to 3650";
        return false;
      }
      return true;
    case kCompatible:
      a.compatible = item.value;
      return true;
    case kVerify:
      a.verify = true;
      return true;
    case kPrintStatement:
      a.printStatement = true;
      return true;
    case kAttachSignature:
      a.attachSignature = item.value;
      return true;
    case kPublicKey:
      a.publicKey = item.value;
      return true;
  }
  return false;
}

// The first rule that fails gives the message, so the order decides what the user reads. A true
// result promises the later code at least one operand, and a rollout whenever Publish runs without
// packages.
bool CheckCombination(const PublishArguments& a, std::string& message) {
  const bool outside = a.printStatement || !a.attachSignature.empty();
  if (outside && (a.verify || !a.key.empty() || a.publicKey.empty())) {
    message = "the two steps take --public-key, not --key or --verify";
  } else if (a.printStatement && !a.attachSignature.empty()) {
    message = "--print-statement and --attach-signature are two steps, one per call";
  } else if (!a.attachSignature.empty() && a.operands.size() > 1) {
    // Only too many operands are caught here; none at all falls through to the "missing DIR" case.
    message = "--attach-signature takes only DIR";
  } else if (!outside && a.key.empty()) {
    message = "missing --key";
  } else if (a.operands.empty()) {
    message = "missing DIR";
  } else if (!outside && a.verify && (a.operands.size() != 1 || a.rollout || !a.compatible.empty())) {
    message = "--verify takes only --key PUBLIC.pem and DIR";
  } else if (a.attachSignature.empty() && !a.verify && a.operands.size() == 1 && !a.rollout) {
    // One operand is DIR alone. Without a share to set, Publish would have nothing to change and
    // would only raise the sequence.
    message = "missing PKG (or --rollout to change only the share)";
  } else {
    return true;
  }
  return false;
}

int Verify(const PublishArguments& a, Console& console) {
  signature::KeyRing ring;
  std::string summary;
  std::string error;
  if (!LoadPublicKeys({a.key}, ring, error) || !VerifyFolder(a.operands[0], ring, summary, error)) {
    return Failure(console, "publish", error);
  }
  console.out << "Verified " << a.operands[0] << ": " << summary << "\n";
  return 0;
}

// Fills ring with the key that must have signed the folder's present index. For --print-statement
// that is the outside signer's public key, and key stays empty because Publish returns before it
// signs. Otherwise the private key is loaded and its public side is entered into ring.
bool LoadKey(const PublishArguments& a, signature::SigningKey& key, signature::KeyRing& ring, std::string& error) {
  std::optional<std::string> passphrase;
  signature::PublicKey publicKey;
  if (!a.publicKey.empty()) {
    if (!LoadPublicKey(a.publicKey, publicKey, error)) {
      return false;
    }
    ring.Add(std::move(publicKey));
    return true;
  }
  if (!ReadPassphrase(a.passphraseFile, a.passphraseEnv, passphrase, error) ||
      !signature::LoadSigningKey(a.key, passphrase, key, error)) {
    return false;
  }
  // The signing key and the ring entry share one EVP_PKEY. reset takes the pointer without
  // counting it, so the reference is raised by hand; without that, both owners would release the
  // same single reference.
  publicKey.key.reset(key.key.get());
  EVP_PKEY_up_ref(key.key.get());
  publicKey.algorithm = key.algorithm;
  std::copy(std::begin(key.id), std::end(key.id), publicKey.id);
  ring.Add(std::move(publicKey));
  return true;
}

// Stages the index first and prints afterwards, so the bytes on standard output belong to a text
// that is already in the folder. Nothing else may be written to standard output here, since the
// caller pipes it to a signer.
int PrintStatement(const std::string& dir, const signature::PublicKey& key, const std::string& text, Console& console) {
  std::vector<uint8_t> message;
  std::string error;
  if (!StageFolderIndex(dir, key, text, message, error)) {
    return Failure(console, "publish", error);
  }
  console.out.write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
  // The flush brings out write errors such as a full disk, which would otherwise leave a cut
  // statement with exit status 0.
  return console.out.flush() ? 0 : Failure(console, "publish", "cannot write the statement");
}

int Attach(const PublishArguments& a, Console& console) {
  signature::PublicKey key;
  std::string error;
  if (!LoadPublicKey(a.publicKey, key, error) || !AttachFolderSignature(a.operands[0], key, a.attachSignature, error)) {
    return Failure(console, "publish", error);
  }
  console.out << "Published " << a.operands[0] << " with the attached signature\n";
  return 0;
}

// Serves both signing here and the first of the two steps; they part only after the index text is
// made.
int Publish(const PublishArguments& a, Console& console) {
  const std::string& dir = a.operands[0];
  signature::SigningKey key;
  signature::KeyRing ring;
  fetch::ReleaseIndex index;
  std::vector<PublishedPackage> packages;
  std::string error;
  // The present index must verify with this same key before it is extended, so a folder signed by
  // another key is refused.
  if (!LoadKey(a, key, ring, error) || !ReadFolderIndex(dir, ring, index, error)) {
    return Failure(console, "publish", error);
  }
  // All packages are read and checked before the first is copied, so one bad PKG leaves the folder
  // as it was.
  for (size_t i = 1; i < a.operands.size(); ++i) {
    PublishedPackage package;
    if (!ReadPublishedPackage(a.operands[i], package, error)) {
      return Failure(console, "publish", error);
    }
    packages.push_back(std::move(package));
  }
  if (packages.empty()) {
    if (index.releases.empty()) {
      return Failure(console, "publish", dir + " holds no release to change the share of");
    }
    // AddPackages leaves the releases sorted by version, so the last is the newest.
    // CheckCombination has made sure that rollout holds a value.
    index.releases.back().rolloutBasisPoints = *a.rollout;
  } else if (!AddPackages(dir, packages, a.rollout, a.compatible, index, error)) {
    return Failure(console, "publish", error);
  }
  // From here on the text is what counts: the same bytes are signed and written, so index must not
  // be changed or serialized again.
  const std::string text = StampIndex(index, static_cast<int64_t>(std::time(nullptr)), a.expiresDays);
  if (a.printStatement) {
    signature::PublicKey outside;
    if (!LoadPublicKey(a.publicKey, outside, error)) {
      return Failure(console, "publish", error);
    }
    return PrintStatement(dir, outside, text, console);
  }
  std::vector<uint8_t> sig;
  if (!signature::SignDetached(key, text, sig, error) || !WriteSignedIndex(dir, text, sig, error)) {
    return Failure(console, "publish", error);
  }
  console.out << "Published " << dir << ": sequence " << index.sequence << ", " << index.releases.size()
              << " releases\n";
  return 0;
}

}  // namespace

int RunPublishCommand(const std::vector<std::string>& args, Console& console) {
  // Comes before parsing because the table below has no entry for help, and so that help is shown
  // even beside wrong arguments.
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  OptionReader reader(args, {{{"--key"}, true},
                             {{"--passphrase-file"}, true},
                             {{"--passphrase-env"}, true},
                             {{"--rollout"}, true},
                             {{"--expires"}, true},
                             {{"--compatible"}, true},
                             {{"--verify"}, false},
                             {{"--print-statement"}, false},
                             {{"--attach-signature"}, true},
                             {{"--public-key"}, true}});
  OptionReader::Item item;
  PublishArguments arguments;
  std::string message;
  // Stops at the first wrong argument. A repeated option overwrites its earlier value, while
  // operands add up.
  while (reader.Next(item)) {
    if (!item.error.empty()) {
      return UsageError(console, "publish", item.error);
    }
    if (item.kind == OptionReader::ItemKind::kUnknownOption) {
      return UsageError(console, "publish", "unknown option '" + item.arg + "'");
    }
    if (item.kind == OptionReader::ItemKind::kOperand) {
      arguments.operands.push_back(item.arg);
    } else if (!ReadOption(item, arguments, message)) {
      return UsageError(console, "publish", message);
    }
  }
  if (!CheckCombination(arguments, message)) {
    return UsageError(console, "publish", message);
  }
  if (!arguments.attachSignature.empty()) {
    return Attach(arguments, console);
  }
  return arguments.verify ? Verify(arguments, console) : Publish(arguments, console);
}

}  // namespace norv::tools
