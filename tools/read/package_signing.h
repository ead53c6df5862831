#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "signature/block_format.h"
#include "signature/key_ring.h"

// What fwpack's sign, verify, inspect and build share about signatures.
namespace norv::tools {

// A --version value: a decimal number from 1 to 18446744073709551615.
[[nodiscard]] bool ParseSignedVersion(const std::string& text, uint64_t& version);

// A signing key file and, for an encrypted one, its passphrase.
struct SigningKeyFile {
  std::string path;
  std::optional<std::string> passphrase;
};

// The whole of the regular file at path, of at most limit bytes. error
// names the file and says why not.
[[nodiscard]] bool ReadSmallFile(const std::string& path, size_t limit, std::string& content, std::string& error);

// The passphrase of an encrypted signing key: the first line of file, or
// the value of the environment variable named environment (at most one of
// the two is given). None when neither is. passphrase is written only on
// success.
[[nodiscard]] bool ReadPassphrase(const std::string& file, const std::string& environment,
                                  std::optional<std::string>& passphrase, std::string& error);

// Where the valid package at path ends (its signature block's offset).
// error says why the package is not valid.
[[nodiscard]] bool ParsedPackageEnd(const std::string& path, uint64_t& end, std::string& error);

// What a signature block says, for people: "key ID (ALGORITHM), version V".
[[nodiscard]] std::string DescribeStatement(const signature::Statement& statement);

// Signs the valid package at path in place with the PEM private key of key
// (signature/signer.h). summary says what was signed ("N bytes with key ID
// (ALGORITHM), version V"); error says why not.
[[nodiscard]] bool SignPackage(const std::string& path, const SigningKeyFile& key, uint64_t version,
                               std::string& summary, std::string& error);

// Reads the PEM public key file at path (signature/key_policy.h). error
// names the file and says why it cannot be used.
[[nodiscard]] bool LoadPublicKey(const std::string& path, signature::PublicKey& key, std::string& error);

// Reads PEM public keys into ring. False with error at the first that
// cannot be used.
[[nodiscard]] bool LoadPublicKeys(const std::vector<std::string>& paths, signature::KeyRing& ring, std::string& error);

// Checks the signature block of the parsed, valid package at path against
// ring as a device with those keys and no installed version does. On
// success, summary describes the block; otherwise reason is the device's.
[[nodiscard]] bool VerifyPackage(const std::string& path, const upgradeFile::UpgradeFile& parsed,
                                 const signature::KeyRing& ring, std::string& summary, std::string& reason);

// The signature block at the end of a parsed, valid package, as inspect
// shows it.
struct SignatureReport {
  signature::BlockSearch search = signature::BlockSearch::kMissing;
  uint64_t offset = 0;  // of the block, when found
  uint64_t length = 0;  // the block's bytes to the end of the file
  signature::Statement statement;
  bool checked = false;  // keys were given
  bool verifies = false;
  std::string reason;  // why it does not verify
};

[[nodiscard]] SignatureReport ReadSignature(const std::string& path, const upgradeFile::UpgradeFile& parsed,
                                            const signature::KeyRing& ring);

// The "Signature" part of fwpack inspect: the block's fields, and with keys
// whether it verifies against them.
void PrintSignature(std::ostream& out, const std::string& path, const upgradeFile::UpgradeFile& parsed,
                    const signature::KeyRing& ring);

}  // namespace norv::tools
