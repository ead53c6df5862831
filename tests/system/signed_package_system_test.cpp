// fwpilot with signed packages, in the device sandbox: a device that holds a
// public key installs only what its maker signed, at the installed version
// or later; a device without keys installs a signed package as any other,
// with one warning. Keys are made with the openssl command line in the build
// tree; inner file 2 is a shell script that notes which package it came from.
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "package/package_writer.h"
#include "package/upgrade_file.h"
#include "tests/support/json_members.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/package_signing.h"
#include "tests/support/reference_digest.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/sandbox_logs.h"
#include "tests/support/test_files.h"
#include "tests/support/weak_keys.h"

namespace norv::test {
namespace {

// Runs the built fwpilot in a device sandbox against packages made here, and judges it by exit
// status, syslog lines, the files it installed and the version record. The key pairs are made once
// per suite. A test then writes a package on the host, signs that file in place, stages its bytes
// at kPackage and runs the program with a shell script that reports what was installed. Signing
// has to come before the package is read or staged, or the device gets it without its signature
// block. The last test runs the program while another process keeps rewriting the staged file.
constexpr char kFwpilot[] = "/tmp/fwpilot";
constexpr char kPackage[] = "/tmp/ramdisk/ud1700000123";
constexpr char kLogged[] = "/tmp/ramdisk//ud1700000123";  // as the locator composes it
constexpr char kDeviceKey[] = "/etc/fwpilot/keys/maker.pem";
constexpr char kVersionFile[] = "/var/lib/fwpilot/version";
constexpr char kValidatorRan[] = "/tmp/validator-ran";
constexpr char kBanner[] = "Upg: V0.0.1: Beginning upgrade";
constexpr char kSuccess[] = "Successfully upgraded firmware";
constexpr char kLocateFailed[] = "Unable to locate upgrade file";

std::string KeyFolder() { return std::string(SIGNED_SYSTEM_SCRATCH) + "/keys"; }

// A validator that notes its package's name and exits with status; padding
// after the exit makes it as large as asked.
std::string Validator(const std::string& who, int status, size_t size = 0, const std::string& before = "") {
  std::string script =
      "#!/bin/sh\necho " + who + " >> " + kValidatorRan + "\n" + before + "exit " + std::to_string(status) + "\n";
  while (script.size() < size) {
    script += "# padding of the " + who + " validator, never run\n";
  }
  return script;
}

// A validator step that notes how many descriptors its ancestors (the shell
// and fwpilot) hold on an upload ("/ud" in the name, deleted or not).
const std::string kNoteUploadHeld = std::string(
                                        "held=0; p=$PPID\n"
                                        "for i in 1 2 3; do\n"
                                        "  for f in /proc/$p/fd/*; do\n"
                                        "    case $(readlink \"$f\") in */ud*) held=$((held + 1)) ;; esac\n"
                                        "  done\n"
                                        "  p=$(cut -d' ' -f4 /proc/$p/stat); [ \"$p\" -gt 1 ] || break\n"
                                        "done\n"
                                        "echo \"held $held\" >> ") +
                                    kValidatorRan + "\n";

bool InTmp(const SandboxResult& result, const std::string& path) {
  return std::find(result.tmpEntries.begin(), result.tmpEntries.end(), path) != result.tmpEntries.end();
}

class SignedPackageTest : public ::testing::Test {
 public:
  // Runs once for each suite built on this fixture. PackageTableTest inherits it, so the same
  // folder is filled again when both suites run in one process.
  static void SetUpTestSuite() {
    std::error_code error;
    std::filesystem::create_directories(KeyFolder(), error);
    // "ed25519" and "other" are separate pairs of the same kind, so a package signed by "other" is
    // refused for its key and not for its algorithm. std::pair deduces const char* for the stems,
    // which gives literals of different lengths the one element type that the list needs.
    for (const auto& [kind, stem] :
         {std::pair{kEd25519, "ed25519"}, std::pair{kEd25519, "other"}, std::pair{kP256, "p256"},
          std::pair{kRsa3072, "rsa3072"}, std::pair{kRsa2048, "rsa2048"}}) {
      ASSERT_TRUE(MakeKeyPair(KeyFolder(), kind, stem)) << "openssl could not make " << stem;
    }
  }

  void SetUp() override { sandbox_.PutHostFile(kFwpilot, BuiltBinary("fwpilot")); }

  // A package of five inner files named after which, the validator running
  // validatorStep (shell text) and exiting with status. Returns its host path.
  std::string MakePackage(const std::string& which, int status = 0, size_t validatorSize = 0,
                          const std::string& validatorStep = "") {
    const std::string folder = sandbox_.WorkDir() + "/" + which + std::to_string(++packages_);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::vector<std::pair<std::string, std::string>> inner = {
        {"kernel", which + " kernel\n"},
        {"dtb", which + " dtb\n"},
        {"treemend", Validator(which, status, validatorSize, validatorStep)},
        {"libsqlite3", which + " library\n"},
        {"filesystem.db", which + " database\n"},
    };
    std::vector<std::string> paths;
    for (const auto& [name, content] : inner) {
      paths.push_back(std::string(folder).append("/").append(name));
      EXPECT_TRUE(WriteWholeFile(paths.back(), content));
    }
    std::string why;
    EXPECT_TRUE(upgradeFile::WritePackage(paths, folder + "/package", why)) << why;
    return folder + "/package";
  }

  // The offset where the package proper ends; on a signed package the signature block starts
  // there. The tests use it to cut inside the block or to copy the block out.
  static uint64_t EndOf(const std::string& package) { return PackageEndOf(package); }

  // Changes the package file itself. With version 0, the default, a verified install is expected
  // to leave no version record; any other version is expected to be recorded.
  static void Sign(const std::string& package, const std::string& stem, uint64_t version = 0) {
    SignPackage(package, KeyFolder(), stem, version);
  }

  void TrustKey(const std::string& stem) {
    sandbox_.PutFile(kDeviceKey, FileContent(PublicKeyPath(KeyFolder(), stem)), 0644);
  }

  // Sets the clock and the root size over whatever the caller passed, and keeps the caller's
  // afterScript by placing it behind the report.
  SandboxResult Run(RunOptions options = {}) {
    options.fakeTime = "@1700000123";
    options.rootSizeBytes = uint64_t{40} << 20;
    // Each of the three files that exists gives one "installed" line, and each line the validator
    // noted gives one "ran" line, so a complete upgrade yields four. Reading the file through
    // standard input keeps its name out of sha1sum's output, and cut leaves the bare digest.
    options.afterScript =
        "for f in /tmp/treemend /usr/lib/libsqlite3.so.0.8.6 /tmp/filesystem.db; do\n"
        "  [ -f \"$f\" ] && printf 'installed %s %s\\n' \"$f\" \"$(sha1sum < \"$f\" | cut -d' ' -f1)\"\n"
        "done\n"
        "[ -f /tmp/validator-ran ] && sed 's/^/ran /' /tmp/validator-ran\n" +
        options.afterScript;
    return sandbox_.Run({kFwpilot, "/tmp/wdfeed"}, options);
  }

  DeviceSandbox sandbox_;
  int packages_ = 0;
};

// What a run installed: "installed PATH SHA1" and "ran WHO" lines.
std::vector<std::string> Installed(const SandboxResult& result) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(result.afterOutput)) {
    // Other output of the after-script, such as "rewritten", is dropped, so that callers can
    // compare the list as a whole.
    if (line.rfind("installed ", 0) == 0 || line.rfind("ran ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// ---------------------------------------------------------------------------
// The table of packages against a device that trusts the Ed25519 key.

struct PackageCase {
  // Also becomes the end of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  const char* stem;  // the signing key; nullptr: unsigned
  uint64_t version;
  const char* installedVersion;  // the device's record before the run; nullptr: none
  // What happens to the bytes between signing and staging. An unsigned case uses kAsSigned too:
  // its bytes stay as they were written.
  enum { kAsSigned, kCutInBlock, kCutBlockEnd, kCutAtPackageEnd, kTrailingGarbage } shape;
  const char* refusal;      // the locator's reason; nullptr: the package is installed
  const char* recordAfter;  // the version record after the run; nullptr: none
};

// GoogleTest finds this by the argument's type and shows the case by its name instead of a dump of
// the struct's bytes.
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

class PackageTableTest : public SignedPackageTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(PackageTableTest, InstallsOnlyWhatTheTrustedKeySigned) {
  const PackageCase& c = GetParam();
  TrustKey("ed25519");
  if (c.installedVersion != nullptr) {
    sandbox_.PutFile(kVersionFile, c.installedVersion, 0644);
  }
  const std::string package = MakePackage("genuine");
  if (c.stem != nullptr) {
    Sign(package, c.stem, c.version);
  }
  // The damage is done to a copy in memory, read after signing; the file on the host stays whole,
  // so EndOf works on an undamaged package.
  std::string bytes = FileContent(package);
  const size_t end = EndOf(package);
  switch (c.shape) {
    case PackageCase::kAsSigned:
      break;
    case PackageCase::kCutInBlock:
      // Keeps half of the block: if the package ended at 1000 and the file at 1200, the new size
      // would be 1100.
      bytes.resize(end + (bytes.size() - end) / 2);
      break;
    case PackageCase::kCutBlockEnd:
      bytes.pop_back();
      break;
    case PackageCase::kCutAtPackageEnd:
      // One byte of the block stays. A cut exactly at end would give the same bytes as the
      // unsigned case and test nothing new.
      bytes.resize(end + 1);
      break;
    case PackageCase::kTrailingGarbage:
      // The block itself is whole here, but it no longer ends the file, and the expected refusal
      // is the same as for no block.
      bytes += "trailing garbage";
      break;
  }
  sandbox_.PutFile(kPackage, bytes, 0644);
  const SandboxResult result = Run();

  if (c.refusal == nullptr) {
    // fwpilot ends with 1 once it has taken up a package, whether the validator succeeds or fails,
    // and with 0 when it found none to install.
    EXPECT_EQ(result.exitStatus, 1);
    const LogLines log = FwpilotLog(result);
    // ASSERT, because the next lines index the log up to entry 2.
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], (std::pair<int, std::string>{LOG_ERR, kBanner}));
    EXPECT_EQ(log[1].first, LOG_INFO);
    // A search from position 0 that returns 0 is a test for a prefix; what follows "key " is left
    // unchecked.
    EXPECT_EQ(log[1].second.rfind(std::string("Signature of ") + kLogged + " verified: key ", 0), 0u) << log[1].second;
    EXPECT_EQ(log[2], (std::pair<int, std::string>{LOG_DEBUG, kSuccess}));
    EXPECT_EQ(Installed(result).size(), 4u) << result.afterOutput;
    EXPECT_NE(result.afterOutput.find("ran genuine\n"), std::string::npos) << result.afterOutput;
  } else {
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                            {LOG_ERR, std::string("Passing over ") + kLogged + ": " + c.refusal},
                                            {LOG_ERR, kLocateFailed}}));
    EXPECT_EQ(Installed(result), std::vector<std::string>{}) << result.afterOutput;
    // A refused package is passed over, not deleted.
    EXPECT_TRUE(InTmp(result, kPackage));
  }
  // A record the test staged itself counts as changed too: the case with version 4 expects "5\n"
  // here although the refused run wrote nothing. The result is empty only when the record was
  // neither staged nor written.
  const std::string record = result.ChangedCopy(kVersionFile);
  if (c.recordAfter == nullptr) {
    EXPECT_EQ(record, "");
  } else {
    ASSERT_NE(record, "");
    EXPECT_EQ(FileContent(record), c.recordAfter);
  }
}

// Versions 4, 5 and 6 sit around an installed 5: 4 is refused, 5 is installed again and leaves the
// record alike, 6 moves it on. SignedWithVersion covers a device without a record, which takes the
// package's 7.
INSTANTIATE_TEST_SUITE_P(
    Signature, PackageTableTest,
    ::testing::Values(
        PackageCase{"Signed", "ed25519", 0, nullptr, PackageCase::kAsSigned, nullptr, nullptr},
        PackageCase{"SignedWithVersion", "ed25519", 7, nullptr, PackageCase::kAsSigned, nullptr, "7\n"},
        PackageCase{"Unsigned", nullptr, 0, nullptr, PackageCase::kAsSigned, "signature missing", nullptr},
        PackageCase{"BlockCutInTheMiddle", "ed25519", 0, nullptr, PackageCase::kCutInBlock, "signature missing",
                    nullptr},
        PackageCase{"BlockCutByItsLastByte", "ed25519", 0, nullptr, PackageCase::kCutBlockEnd, "signature missing",
                    nullptr},
        PackageCase{"BlockCutAfterItsFirstByte", "ed25519", 0, nullptr, PackageCase::kCutAtPackageEnd,
                    "signature missing", nullptr},
        PackageCase{"SignedByAnotherKey", "other", 0, nullptr, PackageCase::kAsSigned, "no trusted key", nullptr},
        PackageCase{"VersionOlderThanInstalled", "ed25519", 4, "5\n", PackageCase::kAsSigned,
                    "version 4 is older than installed 5", "5\n"},
        PackageCase{"VersionEqualToInstalled", "ed25519", 5, "5\n", PackageCase::kAsSigned, nullptr, "5\n"},
        PackageCase{"VersionNewerThanInstalled", "ed25519", 6, "5\n", PackageCase::kAsSigned, nullptr, "6\n"},
        PackageCase{"TrailingGarbageAfterAValidBlock", "ed25519", 0, nullptr, PackageCase::kTrailingGarbage,
                    "signature missing", nullptr}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

// The version is recorded before the validator runs, so a failed validator
// leaves it raised: the same package may be tried again, an older one not.
TEST_F(SignedPackageTest, FailedValidatorLeavesTheVersionRecordRaised) {
  TrustKey("ed25519");
  sandbox_.PutFile(kVersionFile, "5\n", 0644);
  const std::string package = MakePackage("genuine", 1);
  Sign(package, "ed25519", 6);
  sandbox_.PutHostFile(kPackage, package, 0644);
  const SandboxResult result = Run();

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.afterOutput.find("ran genuine\n"), std::string::npos) << result.afterOutput;
  EXPECT_EQ(FileContent(result.ChangedCopy(kVersionFile)), "6\n");
  EXPECT_NE(result.FindChange("/etc/upgrade_started"), nullptr);
}

// Runs fwpilot in a sandbox of its own; the output notes whose validator ran.
SandboxResult RunNoting(DeviceSandbox& sandbox) {
  RunOptions options;
  options.fakeTime = "@1700000123";
  options.rootSizeBytes = uint64_t{40} << 20;
  options.afterScript = "[ -f /tmp/validator-ran ] && sed 's/^/ran /' /tmp/validator-ran\n";
  return sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
}

// A device that names its product in /etc/fwpilot/compatible takes only a
// package signed for it, and installed.json names the product, the signer
// and the package's digest, taken from the reading that verified it: the
// upload is closed before the validator starts, so it no longer holds the
// RAM disk.
TEST_F(SignedPackageTest, ADeviceOfAProductTakesOnlyPackagesSignedForIt) {
  const struct {
    const char* name;
    const char* product;  // signed into the statement, "" for none
    const char* refusal;  // nullptr: installed
  } cases[] = {
      {"same", "gw-200", nullptr},
      {"different", "gw-300", "not compatible: built for gw-300, this device is gw-200"},
      {"none", "", "not compatible: built for no product, this device is gw-200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutFile(kDeviceKey, FileContent(PublicKeyPath(KeyFolder(), "ed25519")), 0644);
    sandbox.PutFile("/etc/fwpilot/compatible", "gw-200\n", 0644);
    const std::string package = MakePackage(c.name, 0, 0, kNoteUploadHeld);
    SignPackage(package, KeyFolder(), "ed25519", 3, c.product);
    sandbox.PutHostFile(kPackage, package, 0644);
    const SandboxResult result = RunNoting(sandbox);
    const bool written = result.FindChange("/var/lib/fwpilot/installed.json") != nullptr;
    const std::string installed = written ? FileContent(result.ChangedCopy("/var/lib/fwpilot/installed.json")) : "";
    if (c.refusal == nullptr) {
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_NE(result.afterOutput.find(std::string("ran ") + c.name + "\n"), std::string::npos) << result.afterOutput;
      EXPECT_NE(installed.find(R"("signature":{"algorithm":"Ed25519","key_id":")"), std::string::npos) << installed;
      EXPECT_NE(installed.find(R"(","version":3},"compatible":"gw-200"})"), std::string::npos) << installed;
      EXPECT_NE(installed.find("\"sha256\":\"" + Sha256Hex(FileContent(package)) + "\""), std::string::npos)
          << installed;
      EXPECT_NE(result.afterOutput.find("ran held 0\n"), std::string::npos) << result.afterOutput;
    } else {
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                              {LOG_ERR, std::string("Passing over ") + kLogged + ": " + c.refusal},
                                              {LOG_ERR, kLocateFailed}}));
      EXPECT_EQ(result.afterOutput.find("ran "), std::string::npos) << result.afterOutput;
      EXPECT_FALSE(written) << installed;
    }
  }
}

// Every accepted kind of key, made with openssl, on the device and in use.
TEST_F(SignedPackageTest, EachAcceptedKeyKindUpgrades) {
  for (const char* stem : {"ed25519", "p256", "rsa3072"}) {
    SCOPED_TRACE(stem);
    DeviceSandbox sandbox;
    sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutFile(kDeviceKey, FileContent(PublicKeyPath(KeyFolder(), stem)), 0644);
    const std::string package = MakePackage("genuine");
    Sign(package, stem, 1);
    sandbox.PutHostFile(kPackage, package, 0644);
    const SandboxResult result = RunNoting(sandbox);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.afterOutput, "ran genuine\n");
    EXPECT_EQ(FileContent(result.ChangedCopy(kVersionFile)), "1\n");
  }
}

// A key folder whose only key the device refuses trusts nothing, rather
// than falling back to a device without keys.
TEST_F(SignedPackageTest, WeakKeyOnTheDeviceTrustsNoPackage) {
  TrustKey("rsa2048");
  const std::string package = MakePackage("genuine");
  Sign(package, "ed25519");
  sandbox_.PutHostFile(kPackage, package, 0644);
  const SandboxResult result = Run();

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          {LOG_ERR, std::string("Skipping key file ") + kDeviceKey +
                                                        ": RSA key of 2048 bits: at least 3072 are needed"},
                                          {LOG_ERR, "No usable key in /etc/fwpilot/keys, no package is trusted"},
                                          {LOG_ERR, kLocateFailed}}));
  EXPECT_EQ(Installed(result), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The key folder's policy: once the folder exists a signature is required;
// every file in it is a candidate key, and one that cannot be used is named
// and skipped.

constexpr char kKeyFolder[] = "/etc/fwpilot/keys";

struct PolicyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> keys;  // file name in the folder, key stem
  const char* beforeScript;                               // run as root before fwpilot
  bool signedPackage;                                     // by the "ed25519" key
  enum { kInstalledSigned, kInstalledUnchecked, kRefused } outcome;
  std::vector<std::string> errors;  // LOG_ERR lines after the banner, before the outcome's lines
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class KeyPolicyTest : public SignedPackageTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(KeyPolicyTest, FolderDecidesWhetherASignatureIsRequired) {
  const PolicyCase& c = GetParam();
  if (std::string(c.name) == "EmptyFolder") {
    sandbox_.PutDirectory(kKeyFolder, 0755);
  }
  for (const auto& [file, stem] : c.keys) {
    sandbox_.PutFile(std::string(kKeyFolder) + "/" + file, FileContent(PublicKeyPath(KeyFolder(), stem)), 0644);
  }
  const std::string package = MakePackage("genuine");
  if (c.signedPackage) {
    Sign(package, "ed25519", 2);
  }
  sandbox_.PutHostFile(kPackage, package, 0644);
  RunOptions options;
  options.beforeScript = c.beforeScript;
  const SandboxResult result = Run(options);

  LogLines expected = {{LOG_ERR, kBanner}};
  for (const std::string& line : c.errors) {
    expected.emplace_back(LOG_ERR, line);
  }
  LogLines log = FwpilotLog(result);
  if (c.outcome == PolicyCase::kRefused) {
    expected.emplace_back(LOG_ERR, kLocateFailed);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(Installed(result), std::vector<std::string>{}) << result.afterOutput;
    return;
  }
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.afterOutput.find("ran genuine\n"), std::string::npos) << result.afterOutput;
  if (c.outcome == PolicyCase::kInstalledUnchecked) {
    expected.emplace_back(LOG_WARNING,
                          std::string("Authenticity of ") + kLogged + " not checked: the device holds no signing key");
  } else if (log.size() == expected.size() + 2 && log[expected.size()].first == LOG_INFO) {
    // The key's identifier is shown elsewhere; here only that it verified.
    expected.push_back(log[expected.size()]);
    EXPECT_EQ(expected.back().second.rfind(std::string("Signature of ") + kLogged + " verified: key ", 0), 0u);
  }
  expected.emplace_back(LOG_DEBUG, kSuccess);
  EXPECT_EQ(log, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, KeyPolicyTest,
    ::testing::Values(
        PolicyCase{"NoFolder", {}, "", false, PolicyCase::kInstalledUnchecked, {}},
        PolicyCase{"EmptyFolder",
                   {},
                   "",
                   false,
                   PolicyCase::kRefused,
                   {"No usable key in /etc/fwpilot/keys, no package is trusted"}},
        PolicyCase{"MakerPubRefusesUnsigned",
                   {{"maker.pub", "ed25519"}},
                   "",
                   false,
                   PolicyCase::kRefused,
                   {std::string("Passing over ") + kLogged + ": signature missing"}},
        PolicyCase{"MakerPubInstallsSigned", {{"maker.pub", "ed25519"}}, "", true, PolicyCase::kInstalledSigned, {}},
        PolicyCase{"HiddenPemRefusesUnsigned",
                   {{".maker.pem", "ed25519"}},
                   "",
                   false,
                   PolicyCase::kRefused,
                   {std::string("Passing over ") + kLogged + ": signature missing"}},
        PolicyCase{"KeyOfAnotherUser",
                   {{"maker.pem", "ed25519"}},
                   "chown 65534:65534 /etc/fwpilot/keys/maker.pem\n",
                   true,
                   PolicyCase::kRefused,
                   {std::string("Skipping key file /etc/fwpilot/keys/maker.pem: not owned by root"),
                    "No usable key in /etc/fwpilot/keys, no package is trusted"}},
        PolicyCase{"GroupWritableFolder",
                   {{"maker.pem", "ed25519"}},
                   "chmod 0775 /etc/fwpilot/keys\n",
                   true,
                   PolicyCase::kRefused,
                   {"Key folder unusable, no package is trusted: /etc/fwpilot/keys: writable by group or others"}},
        PolicyCase{"LinkBesideAGoodKey",
                   {{"maker.pem", "ed25519"}},
                   "ln -s /etc/hostname /etc/fwpilot/keys/linked.pem\n",
                   true,
                   PolicyCase::kInstalledSigned,
                   {"Skipping key file /etc/fwpilot/keys/linked.pem: a symbolic link"}},
        PolicyCase{"WeakKeyBesideAGoodKey",
                   {{"maker.pem", "ed25519"}, {"old.pem", "rsa2048"}},
                   "",
                   true,
                   PolicyCase::kInstalledSigned,
                   {"Skipping key file /etc/fwpilot/keys/old.pem: RSA key of 2048 bits: at least 3072 are needed"}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// A weak key on the device, and a package whose signature was made without
// any private key: nothing is installed.
TEST_F(SignedPackageTest, WeakKeyForgeriesAreNotInstalled) {
  for (const WeakKeyCase& c : WeakKeyCases(FileContent(PublicKeyPath(KeyFolder(), "rsa3072")),
                                           FileContent(PublicKeyPath(KeyFolder(), "rsa2048")),
                                           FileContent(PublicKeyPath(KeyFolder(), "p256")))) {
    if (!c.forgeable) {
      continue;
    }
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutFile(kDeviceKey, c.pem, 0644);
    const std::string package = MakePackage(std::string("forged") + c.name);
    bool accepted = false;
    const signature::Pkey key = ReadPem(c.pem);
    ASSERT_TRUE(AppendForgedBlock(package, EndOf(package), key.get(), c.algorithm, 9, accepted));
    ASSERT_TRUE(accepted) << "the fixture is no forgery";
    sandbox.PutHostFile(kPackage, package, 0644);
    const SandboxResult result = RunNoting(sandbox);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.afterOutput, "");
    EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                            {LOG_ERR, std::string("Skipping key file ") + kDeviceKey + ": " + c.reason},
                                            {LOG_ERR, "No usable key in /etc/fwpilot/keys, no package is trusted"},
                                            {LOG_ERR, kLocateFailed}}));
  }
}

// A signed package is a valid package for a device without keys.
TEST_F(SignedPackageTest, DeviceWithoutKeysInstallsASignedPackageWithOneWarning) {
  const std::string package = MakePackage("genuine");
  Sign(package, "ed25519", 3);
  sandbox_.PutHostFile(kPackage, package, 0644);
  const SandboxResult result = Run();

  EXPECT_EQ(result.exitStatus, 1);
  // Comparing the whole log also proves that the warning comes exactly once.
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          {LOG_WARNING, std::string("Authenticity of ") + kLogged +
                                                            " not checked: the device holds no signing key"},
                                          {LOG_DEBUG, kSuccess}}));
  EXPECT_NE(result.afterOutput.find("ran genuine\n"), std::string::npos) << result.afterOutput;
  // The signed version 3 was not verified, so it must not become the installed version.
  EXPECT_EQ(result.ChangedCopy(kVersionFile), "");
}

// ---------------------------------------------------------------------------
// The uploader owns the file and rewrites it, in place and by replacing it,
// in a loop during and after the verification. The other content has the
// same sizes and valid digests and carries the genuine package's block.

constexpr size_t kRaceValidatorSize = size_t{24} << 20;

// The uploader's loop: rewrites through the same inode without and with
// truncation, then replacements by rename; started at once (through the locator's check too) or
// only once the extraction's first temporary file appears (while the pass
// that counts reads the package).
std::string RaceScript(bool atOnce) {
  // Polls without a pause, so that the first rewrite follows the temporary file as closely as
  // possible.
  const std::string wait = atOnce ? "" : "until ls /tmp/.treemend* >/dev/null 2>&1; do :; done; ";
  const std::string package = kPackage;
  // The loop is passed to dash inside single quotes, so it must not contain one itself. The note
  // in rewrites comes before the first dd and tells the test that the loop was entered. dd with
  // notrunc overwrites the same inode at full length, cat first empties it so that a reader can
  // meet a short file, and mv puts a new inode at the path while an open descriptor keeps the old
  // one.
  const std::string loop = wait + "while :; do echo w >> /tmp/ramdisk/rewrites; " +
                           "dd if=/tmp/ramdisk/evil of=" + package + " bs=1M conv=notrunc 2>/dev/null; " +
                           "dd if=/tmp/ramdisk/good of=" + package + " bs=1M conv=notrunc 2>/dev/null; " +
                           "cat /tmp/ramdisk/evil > " + package + "; cat /tmp/ramdisk/good > " + package + "; " +
                           "cp /tmp/ramdisk/evil /tmp/ramdisk/next && mv /tmp/ramdisk/next " + package + "; " +
                           "cp /tmp/ramdisk/good /tmp/ramdisk/next && mv /tmp/ramdisk/next " + package + "; done";
  // The uploader runs without root, so it needs a folder it can create and rename in, and
  // ownership of the files it rewrites. The closing & lets this script return while the loop goes
  // on beside fwpilot.
  return std::string("chmod 0777 /tmp/ramdisk\n") + "chown 65534:65534 " + kPackage +
         " /tmp/ramdisk/evil /tmp/ramdisk/good\n" + "setpriv --reuid=65534 --regid=65534 --clear-groups dash -c '" +
         loop + "' >/dev/null 2>&1 &\n";
}

TEST_F(SignedPackageTest, RewrittenUploadInstallsTheSignedContentOrNothing) {
  const std::string genuine = MakePackage("genuine", 0, kRaceValidatorSize);
  Sign(genuine, "ed25519");
  // "evilish" has as many letters as "genuine", so the inner files of both packages have equal
  // sizes.
  const std::string evil = MakePackage("evilish", 0, kRaceValidatorSize);
  const std::string genuineBytes = FileContent(genuine);
  const std::string block = genuineBytes.substr(EndOf(genuine));
  const std::string evilBytes = FileContent(evil) + block;
  // dd with notrunc leaves the tail of a longer file behind, so with unequal sizes the loop would
  // stage a mixture instead of either package.
  ASSERT_EQ(evilBytes.size(), genuineBytes.size());

  // In the order in which the after-script prints its lines, since the lists are compared element
  // by element.
  const std::vector<std::string> genuineInstalled = {
      "installed /tmp/treemend " + Sha1Hex(Validator("genuine", 0, kRaceValidatorSize)),
      "installed /usr/lib/libsqlite3.so.0.8.6 " + Sha1Hex("genuine library\n"),
      "installed /tmp/filesystem.db " + Sha1Hex("genuine database\n"),
      "ran genuine",
  };
  // Round 0 rewrites from the start; rounds 1 to 3 wait for the extraction's first temporary file.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DeviceSandbox sandbox;
    sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutFile(kDeviceKey, FileContent(PublicKeyPath(KeyFolder(), "ed25519")), 0644);
    sandbox.PutFile(kPackage, genuineBytes, 0644);
    sandbox.PutFile("/tmp/ramdisk/good", genuineBytes, 0644);
    sandbox.PutFile("/tmp/ramdisk/evil", evilBytes, 0644);
    RunOptions options;
    options.fakeTime = "@1700000123";
    options.rootSizeBytes = uint64_t{64} << 20;
    options.beforeScript = RaceScript(round == 0);
    options.afterScript =
        "for f in /tmp/treemend /usr/lib/libsqlite3.so.0.8.6 /tmp/filesystem.db; do\n"
        "  [ -f \"$f\" ] && printf 'installed %s %s\\n' \"$f\" \"$(sha1sum < \"$f\" | cut -d' ' -f1)\"\n"
        "done\n"
        "[ -f /tmp/validator-ran ] && sed 's/^/ran /' /tmp/validator-ran\n"
        "[ -s /tmp/ramdisk/rewrites ] && echo rewritten\n";
    const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);

    // A round in which the loop was never entered would pass without having tested anything.
    ASSERT_NE(result.afterOutput.find("rewritten\n"), std::string::npos) << "the uploader never rewrote the file";
    EXPECT_EQ(result.afterOutput.find("evilish"), std::string::npos) << result.afterOutput;
    const std::vector<std::string> installed = Installed(result);
    // Refusing the package is a valid outcome when a rewrite was noticed. Anything installed has
    // to be the full genuine set, so a partial install fails as well.
    if (!installed.empty()) {
      EXPECT_EQ(installed, genuineInstalled) << result.afterOutput;
    }
    for (const std::string& entry : result.tmpEntries) {
      // Only names starting with a dot directly under /tmp match, so the uploader's own files in
      // /tmp/ramdisk do not count.
      EXPECT_EQ(entry.rfind("/tmp/.", 0), std::string::npos) << "a temporary file stayed: " << entry;
    }
    for (const DeviceChange& change : result.changes) {
      EXPECT_EQ(change.path.find("/usr/lib/."), std::string::npos) << "a temporary file stayed: " << change.path;
    }
  }
}

// ---------------------------------------------------------------------------
// The version record is raised before anything of the package is installed.

constexpr char kRunRecord[] = "/var/lib/fwpilot/last-run.json";
constexpr char kPowerCut[] = "/tmp/power-cut";
constexpr char kPowerCutLog[] = "/run/sandbox/power-cut.log";
constexpr char kMarker[] = "/etc/upgrade_started";

// A record that cannot be written: the run stops in the unpack stage (an
// early stop, status 0) with nothing installed, the validator not run, the
// upload and the marker left, the reason at LOG_ERR. A read-only folder
// leaves no run record either; a record that is a mount point (busy) leaves
// one that names the signature and the failed record.
TEST_F(SignedPackageTest, AnUnwritableVersionRecordStopsTheRunBeforeAnythingIsInstalled) {
  const struct {
    const char* name;
    const char* mount;  // bound onto itself and made read-only before the run
    const char* error;
  } cases[] = {
      {"ReadOnlyFolder", "/var/lib/fwpilot", "Read-only file system"},
      {"BusyRecord", kVersionFile, "Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutFile(kDeviceKey, FileContent(PublicKeyPath(KeyFolder(), "ed25519")), 0644);
    sandbox.PutFile(kVersionFile, "5\n", 0644);
    const std::string package = MakePackage("genuine");
    Sign(package, "ed25519", 6);
    sandbox.PutHostFile(kPackage, package, 0644);
    RunOptions options;
    options.fakeTime = "@1700000123";
    options.rootSizeBytes = uint64_t{40} << 20;
    options.beforeScript =
        std::string("mount --bind ") + c.mount + " " + c.mount + " && mount -o remount,bind,ro " + c.mount + "\n";
    options.afterScript =
        "for f in /tmp/treemend /usr/lib/libsqlite3.so.0.8.6 /tmp/filesystem.db /tmp/validator-ran; do\n"
        "  [ -e \"$f\" ] && echo \"present $f\"\n"
        "done\n"
        "ls -A /tmp /usr/lib | grep -c '^\\.' | sed 's/^/dot files /'\n";
    const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);

    EXPECT_EQ(result.exitStatus, 0);
    const std::string reason =
        std::string("Unable to record installed version 6, nothing is installed: ") + kVersionFile + ": " + c.error;
    const LogLines log = FwpilotLog(result);
    EXPECT_NE(std::find(log.begin(), log.end(), std::pair<int, std::string>{LOG_ERR, reason}), log.end())
        << ::testing::PrintToString(log);
    EXPECT_EQ(result.afterOutput, "dot files 0\n");
    EXPECT_TRUE(InTmp(result, kPackage));
    EXPECT_NE(result.FindChange(kMarker), nullptr);
    EXPECT_EQ(FileContent(result.ChangedCopy(kVersionFile)), "5\n");
    const std::map<std::string, std::string> record =
        JsonMembers(result.ChangedCopy(kRunRecord), result.outDir + "/record-members.txt");
    if (std::string(c.mount) == kVersionFile) {
      EXPECT_EQ(record.at("stage"), "\"unpack\"");
      EXPECT_EQ(record.at("exit_status"), "0");
      EXPECT_EQ(record.at("upgraded"), "false");
      EXPECT_EQ(record.at("reason"), "\"" + reason + "\"");
      EXPECT_EQ(record.at("version_record"), "\"failed\"");
      EXPECT_EQ(record.at("signature").rfind("{\"algorithm\":\"Ed25519\",\"key_id\":\"", 0), 0u)
          << record.at("signature");
      EXPECT_NE(record.at("signature").find("\",\"version\":6}"), std::string::npos) << record.at("signature");
    } else {
      EXPECT_TRUE(record.empty()) << "a run record was written to a read-only folder";
    }
  }
}

// The run record of a signed upgrade names the key, its algorithm and the
// signed version, and that the version record was written; then, for the
// same package again, that it was already there.
TEST_F(SignedPackageTest, TheRunRecordNamesTheSignatureAndTheVersionRecord) {
  TrustKey("p256");
  sandbox_.PutFile(kVersionFile, "5\n", 0644);
  const std::string package = MakePackage("genuine");
  Sign(package, "p256", 6);
  sandbox_.PutHostFile(kPackage, package, 0644);
  const SandboxResult first = Run();
  ASSERT_EQ(first.exitStatus, 1);
  std::map<std::string, std::string> record =
      JsonMembers(first.ChangedCopy(kRunRecord), first.outDir + "/record-members.txt");
  EXPECT_EQ(record["format"], "3");
  EXPECT_EQ(record["version_record"], "\"written\"");
  const std::string signature = record["signature"];
  const std::string prefix = "{\"algorithm\":\"ECDSA P-256 SHA-256\",\"key_id\":\"";
  ASSERT_EQ(signature.rfind(prefix, 0), 0u) << signature;
  const std::string keyId = signature.substr(prefix.size(), 64);
  EXPECT_EQ(keyId.find_first_not_of("0123456789abcdef"), std::string::npos) << keyId;
  EXPECT_EQ(signature.substr(prefix.size() + 64), "\",\"version\":6}");

  DeviceSandbox again;
  again.PutChanges(first);
  again.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
  again.PutHostFile(kPackage, package, 0644);
  const SandboxResult second = RunNoting(again);
  ASSERT_EQ(second.exitStatus, 1);
  record = JsonMembers(second.ChangedCopy(kRunRecord), second.outDir + "/record-members.txt");
  EXPECT_EQ(record["version_record"], "\"unchanged\"");
  EXPECT_EQ(record["signature"], signature);
}

// ---------------------------------------------------------------------------
// Why each upload was passed over, in the run record: one upload (or entry)
// per case on a device that trusts the Ed25519 key at installed version 5
// and is a gw-200.

struct CandidateCase {
  const char* name;
  enum { kPackage, kBrokenPayload, kTamperedBlock, kOthersLink, kFolder, kSparse } entry;
  const char* stem;           // the signing key; nullptr: unsigned
  uint64_t version;           // the signed version
  const char* product;        // the product signed in
  const char* deviceKey;      // the key the device holds
  const char* code;           // the candidate's code; nullptr: chosen
  const char* reason;         // its reason
  bool sized;                 // the candidate's size is known (the entry was opened)
  std::string validatorStep;  // shell text the chosen package's validator runs
  const char* error;          // the record's error; nullptr: null
  const char* errorCode;
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class CandidateTableTest : public SignedPackageTest, public ::testing::WithParamInterface<CandidateCase> {};

// The JSON text python3 writes back for a string, or null.
std::string JsonText(const char* text) { return text == nullptr ? "null" : "\"" + std::string(text) + "\""; }

TEST_P(CandidateTableTest, TheRecordNamesEachCandidateAndWhyItWasPassedOver) {
  const CandidateCase& c = GetParam();
  TrustKey(c.deviceKey);
  sandbox_.PutFile(kVersionFile, "5\n", 0644);
  sandbox_.PutFile("/etc/fwpilot/compatible", "gw-200\n", 0644);
  const std::string package = MakePackage(c.name, 0, 0, c.validatorStep);
  if (c.stem != nullptr) {
    SignPackage(package, KeyFolder(), c.stem, c.version, c.product);
  }
  std::string bytes = FileContent(package);
  RunOptions options;
  switch (c.entry) {
    case CandidateCase::kPackage:
      break;
    case CandidateCase::kBrokenPayload:  // its last byte: the digest no longer matches
      bytes[EndOf(package) - 1] = static_cast<char>(bytes[EndOf(package) - 1] ^ 0x01);
      break;
    case CandidateCase::kTamperedBlock:
      bytes[EndOf(package) + 40] = static_cast<char>(bytes[EndOf(package) + 40] ^ 0x01);
      break;
    case CandidateCase::kOthersLink:
      sandbox_.PutFile("/var/upload", bytes, 0644);
      sandbox_.PutSymlink(kPackage, "/var/upload");
      options.beforeScript = std::string("chown -h 1000:1000 ") + kPackage + "\n";
      break;
    case CandidateCase::kFolder:
      sandbox_.PutDirectory(kPackage);
      break;
    case CandidateCase::kSparse:
      options.beforeScript = std::string("truncate -s 2147483648 ") + kPackage + "\n";
      break;
  }
  if (c.entry != CandidateCase::kOthersLink && c.entry != CandidateCase::kFolder) {
    sandbox_.PutFile(kPackage, c.entry == CandidateCase::kSparse ? std::string() : bytes, 0644);
  }
  const SandboxResult result = Run(options);
  EXPECT_EQ(result.exitStatus, c.code == nullptr ? 1 : 0);

  const std::string recordFile = result.ChangedCopy(kRunRecord);
  EXPECT_EQ(SchemaProblems("last-run.md", recordFile, result.outDir + "/record-schema.txt"), "");
  std::map<std::string, std::string> record = JsonMembers(recordFile, result.outDir + "/record-members.txt");
  const std::string size = !c.sized                            ? "null"
                           : c.entry == CandidateCase::kSparse ? "2147483648"
                                                               : std::to_string(bytes.size());
  EXPECT_EQ(record["candidates"],
            "[{\"chosen\":" + std::string(c.code == nullptr ? "true" : "false") + ",\"code\":" + JsonText(c.code) +
                ",\"folder\":\"/tmp/ramdisk/\",\"name\":\"ud1700000123\",\"reason\":" + JsonText(c.reason) +
                ",\"size\":" + size + "}]");
  EXPECT_EQ(record["candidates_omitted"], "0");
  EXPECT_EQ(record["error"], JsonText(c.error));
  EXPECT_EQ(record["error_code"], JsonText(c.errorCode));
  if (c.code != nullptr) {
    EXPECT_EQ(record["stage"], "\"locate\"");
    EXPECT_EQ(record["reason"], "\"Unable to locate upgrade file\"");
    EXPECT_EQ(record["package"], "null");
  } else {
    EXPECT_EQ(record["stage"], "\"complete\"");
  }
}

// What the stand-in validator writes where fwpilot asked for its result.
const char kSpaceRefusal[] =
    "printf '{\"error\":\"Not enough free space to update file system\",\"error_code\":\"no-space\","
    "\"space\":{\"free\":100,\"required\":200}}' > \"$TREEMEND_RESULT_FILE\"\nexit 1\n";

INSTANTIATE_TEST_SUITE_P(
    Record, CandidateTableTest,
    ::testing::Values(
        CandidateCase{"Chosen", CandidateCase::kPackage, "ed25519", 6, "gw-200", "ed25519", nullptr, nullptr, true, "",
                      nullptr, nullptr},
        CandidateCase{"ValidatorStopReason", CandidateCase::kPackage, "ed25519", 6, "gw-200", "ed25519", nullptr,
                      nullptr, true, kSpaceRefusal, "Not enough free space to update file system", "no-space"},
        CandidateCase{"BrokenPayload", CandidateCase::kBrokenPayload, "ed25519", 6, "gw-200", "ed25519",
                      "invalid_package", "not a valid package: Header MD5 check failed", true, "", nullptr, nullptr},
        CandidateCase{"Unsigned", CandidateCase::kPackage, nullptr, 0, "", "ed25519", "signature_missing",
                      "signature missing", true, "", nullptr, nullptr},
        CandidateCase{"TamperedSignature", CandidateCase::kTamperedBlock, "ed25519", 6, "gw-200", "ed25519",
                      "signature_invalid", "signature does not verify", true, "", nullptr, nullptr},
        CandidateCase{"AnotherKey", CandidateCase::kPackage, "other", 6, "gw-200", "ed25519", "untrusted_key",
                      "no trusted key", true, "", nullptr, nullptr},
        CandidateCase{"OlderVersion", CandidateCase::kPackage, "ed25519", 3, "gw-200", "ed25519", "version_older",
                      "version 3 is older than installed 5", true, "", nullptr, nullptr},
        CandidateCase{"AnotherProduct", CandidateCase::kPackage, "ed25519", 6, "gw-300", "ed25519", "incompatible",
                      "not compatible: built for gw-300, this device is gw-200", true, "", nullptr, nullptr},
        CandidateCase{"NoUsableKey", CandidateCase::kPackage, "ed25519", 6, "gw-200", "rsa2048", "nothing_trusted",
                      "no package is trusted", true, "", nullptr, nullptr},
        CandidateCase{"LinkOfAnotherUser", CandidateCase::kOthersLink, "ed25519", 6, "gw-200", "ed25519",
                      "untrusted_link", "a symbolic link owned by uid 1000, not by root", false, "", nullptr, nullptr},
        CandidateCase{"Folder", CandidateCase::kFolder, "ed25519", 6, "gw-200", "ed25519", "not_regular_file",
                      "not a regular file that can be read", false, "", nullptr, nullptr},
        CandidateCase{"Sparse", CandidateCase::kSparse, "ed25519", 6, "gw-200", "ed25519", "sparse",
                      "sparse, 0 of 2147483648 bytes on disk", true, "", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

// One change fwpilot made, as power-cut numbers them.
struct CutPoint {
  long index = 0;
  std::string call;
  std::string path;
};

std::vector<CutPoint> Changes(const std::string& log) {
  std::vector<CutPoint> changes;
  for (const std::string& line : Lines(log)) {
    std::istringstream in(line);
    std::string kind;
    long writes = 0;
    CutPoint change;
    if (in >> kind && kind == "change" && in >> change.index >> writes >> change.call) {
      std::getline(in >> std::ws, change.path);
      changes.push_back(change);
    }
  }
  return changes;
}

// Power cuts (SIGKILL) at each of fwpilot's changes from the last one before
// the version record through the last one before the validator starts, and
// one in the validator (the marker is removed only after it): once anything of the newer package may be in place
// its version is recorded, so the older signed package is refused
// afterwards; a cut before the record leaves the device as it was. Either
// way the newer package then installs.
TEST_F(SignedPackageTest, NoPowerCutAfterTheSignatureCheckLetsAnOlderPackageIn) {
  const std::string newer = MakePackage("newer");
  Sign(newer, "ed25519", 7);
  const std::string older = MakePackage("older");
  Sign(older, "ed25519", 6);
  // Its validator cuts the power on fwpilot while it runs.
  const std::string cutting =
      MakePackage("newer", 0, 0,
                  "p=$PPID\n"
                  "while [ \"$(cat /proc/$p/comm)\" != fwpilot ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done\n"
                  "kill -9 $p\n");
  Sign(cutting, "ed25519", 7);
  const auto stage = [&](DeviceSandbox& sandbox, const std::string& package) {
    sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutHostFile(kPowerCut, POWER_CUT_TOOL);
    sandbox.PutFile(kDeviceKey, FileContent(PublicKeyPath(KeyFolder(), "ed25519")), 0644);
    sandbox.PutHostFile(kPackage, package, 0644);
  };
  // The sandbox keeps the run's records: it must outlive the result.
  const auto cut = [&](DeviceSandbox& sandbox, const std::string& package, const std::string& option, long count) {
    stage(sandbox, package);
    sandbox.PutFile(kVersionFile, "5\n", 0644);
    RunOptions options;
    options.fakeTime = "@1700000123";
    options.rootSizeBytes = uint64_t{40} << 20;
    std::vector<std::string> argv = {kPowerCut, "--log", kPowerCutLog, "--watch", "fwpilot"};
    if (!option.empty()) {
      argv.insert(argv.end(), {option, std::to_string(count)});
    }
    argv.insert(argv.end(), {"--", kFwpilot, "/tmp/wdfeed"});
    return sandbox.Run(argv, options);
  };
  const auto cutLog = [](const SandboxResult& result) { return FileContent(result.outDir + "/box/power-cut.log"); };

  // The census: every change of a whole run, in order.
  DeviceSandbox censusBox;
  const SandboxResult census = cut(censusBox, newer, "", 0);
  ASSERT_EQ(census.exitStatus, 1) << cutLog(census);
  const std::vector<CutPoint> changes = Changes(cutLog(census));
  // Paths of the *at calls are the names within their folder.
  long firstRecord = 0;  // the version record's temporary
  long recorded = 0;     // its rename into place
  long lastBefore = 0;   // the last change before the validator starts (its result folder made ready)
  for (const CutPoint& change : changes) {
    if (change.path.find("version") != std::string::npos) {
      firstRecord = firstRecord == 0 ? change.index : firstRecord;
      recorded = change.call == "renameat" ? change.index : recorded;
    }
    if (change.path.find(".result.fwpilot-") != std::string::npos && change.call != "unlinkat") {
      lastBefore = change.index;
    }
  }
  ASSERT_GT(firstRecord, 1) << cutLog(census);
  ASSERT_GT(recorded, firstRecord) << cutLog(census);
  ASSERT_GT(lastBefore, recorded + 3) << cutLog(census);  // the three inner files' renames come between

  struct Cut {
    std::string where;
    const std::string* package;
    long count;
    bool beforeRecord;
  };
  std::vector<Cut> cuts;
  for (long index = firstRecord - 1; index <= lastBefore; ++index) {
    const CutPoint& change = changes[static_cast<size_t>(index - 1)];
    cuts.push_back({"after change " + std::to_string(index) + " " + change.call + " " + change.path, &newer, index,
                    index < recorded});
  }
  cuts.push_back({"in the validator", &cutting, 0, false});

  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.where);
    DeviceSandbox box;
    const SandboxResult result = cut(box, *c.package, c.count > 0 ? "--kill-after-change" : "", c.count);
    EXPECT_EQ(result.exitStatus, 128 + 9) << cutLog(result);
    EXPECT_NE(result.FindChange(kMarker), nullptr) << "the marker is gone after a cut";
    // The next run, on the device the cut left, with package uploaded.
    const auto next = [&](DeviceSandbox& sandbox, const std::string& package) {
      sandbox.PutChanges(result);
      stage(sandbox, package);
      return RunNoting(sandbox);
    };
    const std::string record = FileContent(result.ChangedCopy(kVersionFile));
    if (c.beforeRecord) {
      EXPECT_EQ(record, "5\n");
      EXPECT_EQ(result.FindChange("/usr/lib/libsqlite3.so.0.8.6"), nullptr) << "installed before the record";
    } else {
      EXPECT_EQ(record, "7\n");
      DeviceSandbox rollback;
      const SandboxResult refused = next(rollback, older);
      EXPECT_EQ(refused.exitStatus, 0);
      EXPECT_EQ(refused.afterOutput, "");
      const LogLines log = FwpilotLog(refused);
      const std::pair<int, std::string> passedOver{
          LOG_ERR, std::string("Passing over ") + kLogged + ": version 6 is older than installed 7"};
      EXPECT_NE(std::find(log.begin(), log.end(), passedOver), log.end()) << ::testing::PrintToString(log);
      const std::string library = refused.ChangedCopy("/usr/lib/libsqlite3.so.0.8.6");
      if (!library.empty()) {
        EXPECT_EQ(FileContent(library), "newer library\n");
      }
    }
    DeviceSandbox retry;
    const SandboxResult installed = next(retry, newer);
    EXPECT_EQ(installed.exitStatus, 1);
    EXPECT_EQ(installed.afterOutput, "ran newer\n");
    EXPECT_EQ(installed.FindChange(kMarker), nullptr);
    EXPECT_EQ(FileContent(installed.ChangedCopy(kVersionFile)), "7\n");
  }
}

}  // namespace
}  // namespace norv::test
