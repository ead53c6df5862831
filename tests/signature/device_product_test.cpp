// The device's product file and the signed trust built with it: which
// signed packages a device of a product takes, the reason for each it
// passes over, and who vouched for the one it installed.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/hex_text.h"
#include "driver/extraction.h"
#include "driver/signed_trust.h"
#include "signature/compatibility.h"
#include "signature/key_policy.h"
#include "tests/signature/signature_fixture.h"
#include "tests/support/memory_device.h"

namespace norv::test {
namespace {

class DeviceProductTest : public SignatureTest {
 public:
  void SetUp() override {
    SignatureTest::SetUp();
    ASSERT_EQ(::mkdir(Path("keys").c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(Path("keys/maker.pem"), FileContent(PublicKeyPath(KeysDir(), "ed25519"))));
  }

  // A device with the folders the inner files go to.
  static void AddFolders(MemoryDevice& platform) {
    platform.AddFolder("/tmp/ramdisk");
    platform.AddFolder("/usr/lib");
    platform.freeSpace = 1u << 30;
  }
};

TEST_F(DeviceProductTest, ReadsTheProductFileStrictly) {
  const struct {
    const char* name = nullptr;
    const char* content = nullptr;  // nullptr: no file
    bool ok = false;
    std::optional<std::string> product;
  } cases[] = {
      {"no file", nullptr, true, std::nullopt},
      {"bare", "gw-200", true, "gw-200"},
      {"line end", "gw-200\n", true, "gw-200"},
      {"CRLF", "gw-200\r\n", true, "gw-200"},
      {"empty", "", false, std::nullopt},
      {"two lines", "gw-200\n\n", false, std::nullopt},
      {"blank inside", "gw 200\n", false, std::nullopt},
      {"too long", nullptr, false, std::nullopt},  // written below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("compatible-") + c.name);
    if (c.content != nullptr) {
      ASSERT_TRUE(WriteWholeFile(path, c.content));
    } else if (!c.ok) {
      ASSERT_TRUE(WriteWholeFile(path, std::string(signature::kMaxCompatibleSize + 1, 'x')));
    }
    std::optional<std::string> product = std::string("unchanged");
    std::string why;
    EXPECT_EQ(signature::ReadDeviceProduct(path, product, why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(product, c.product);
    } else {
      EXPECT_EQ(product, std::string("unchanged"));
      EXPECT_EQ(why, path + " names no valid product");
    }
  }
  // A folder in its place is no product file, and trusts nothing.
  std::optional<std::string> product;
  std::string why;
  EXPECT_FALSE(signature::ReadDeviceProduct(Path("keys"), product, why));
  EXPECT_EQ(why, Path("keys") + " is not a regular file");
}

// Device file present or absent, package product present, absent or
// different: the locator's choice and the reason it logs, and the product
// the installed package's signer names.
TEST_F(DeviceProductTest, ADeviceOfAProductTakesOnlyPackagesBuiltForIt) {
  const struct {
    const char* name;
    const char* device;   // nullptr: the device has no product file
    const char* package;  // "": the statement names none
    const char* reason;   // nullptr: accepted
  } cases[] = {
      {"no file, no product", nullptr, "", nullptr},
      {"no file, a product", nullptr, "gw-200", nullptr},
      {"same product", "gw-200\n", "gw-200", nullptr},
      {"different product", "gw-200\n", "gw-300", "not compatible: built for gw-300, this device is gw-200"},
      {"package names none", "gw-200\n", "", "not compatible: built for no product, this device is gw-200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = MakePackage(c.name);
    SignPackage(package, KeysDir(), "ed25519", 7, c.package);
    const std::string productFile = Path(std::string("product-") + c.name);
    if (c.device != nullptr) {
      ASSERT_TRUE(WriteWholeFile(productFile, c.device));
    }
    MemoryDevice platform;
    AddFolders(platform);
    auto trust = upgrader::LoadSignedTrust(platform, Path("keys"), Path("version"), productFile);
    upgradeFile::UpgradeFile parsed(package);
    ASSERT_TRUE(parsed.ParseFile());
    EXPECT_EQ(trust->Acceptable(package, -1, parsed), c.reason == nullptr);
    upgrader::RunRecord record;
    upgrader::PackageParts parts;
    const upgrader::Unpacked unpacked = trust->Unpack(package, -1, record, parts);
    if (c.reason == nullptr) {
      EXPECT_TRUE(platform.logs.empty() || platform.logs[0].first != LOG_ERR) << platform.logs[0].second;
      EXPECT_EQ(unpacked, upgrader::Unpacked::kDone) << record.reason;
      ASSERT_TRUE(record.signature.has_value());
      EXPECT_EQ(record.signature->version, 7u);
      EXPECT_EQ(record.signature->algorithm, "Ed25519");
      signature::PublicKey key;
      std::string why;
      ASSERT_TRUE(signature::ParsePublicKey(FileContent(PublicKeyPath(KeysDir(), "ed25519")), key, why)) << why;
      EXPECT_EQ(record.signature->keyId, io::LowercaseHex(key.id, signature::kSha256Size));
      EXPECT_EQ(record.signature->compatible, c.package);
      EXPECT_EQ(record.versionRecord, upgrader::VersionRecord::kWritten);
      ASSERT_EQ(::unlink(Path("version").c_str()), 0);
    } else {
      const std::string line = "Passing over " + package + ": " + c.reason;
      ASSERT_FALSE(platform.logs.empty());
      EXPECT_EQ(platform.logs[0], std::make_pair(LOG_ERR, line + "\n"));
      // Unpack checks again what it verified: nothing is installed and the
      // version record is not raised for a package of another product.
      EXPECT_EQ(unpacked, upgrader::Unpacked::kStopped);
      EXPECT_EQ(record.reason, line);
      EXPECT_EQ(record.versionRecord, upgrader::VersionRecord::kNone);
      EXPECT_FALSE(platform.Exists("/tmp/treemend"));
      EXPECT_NE(::access(Path("version").c_str(), F_OK), 0);
    }
  }
}

TEST_F(DeviceProductTest, AnUnusableProductFileTrustsNothing) {
  const std::string package = MakePackage("package");
  SignPackage(package, KeysDir(), "ed25519", 0, "gw-200");
  ASSERT_TRUE(WriteWholeFile(Path("compatible"), "gw 200\n"));
  MemoryDevice platform;
  auto trust = upgrader::LoadSignedTrust(platform, Path("keys"), Path("version"), Path("compatible"));
  upgradeFile::UpgradeFile parsed(package);
  ASSERT_TRUE(parsed.ParseFile());
  EXPECT_FALSE(trust->Acceptable(package, -1, parsed));
  EXPECT_EQ(platform.logs, (decltype(platform.logs){{LOG_ERR, "Device product unknown, no package is trusted: " +
                                                                  Path("compatible") + " names no valid product\n"}}));
}

}  // namespace
}  // namespace norv::test
