// The stage machine with a trusted key, on a device held in memory (the key
// folder and the version record in a scratch folder): the new version is
// recorded once the signature vouched for the package and before the first
// inner file is put in place, and a record that cannot be written stops the
// run with nothing installed.
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/signed_trust.h"
#include "driver/stages.h"
#include "package/package_writer.h"
#include "tests/signature/signature_fixture.h"
#include "tests/support/memory_device.h"

namespace norv::test {
namespace {

constexpr char kUpload[] = "/tmp/ramdisk/ud1700000123";
constexpr char kValidator[] =
    "TREEMEND_RESULT_FILE=/tmp/ramdisk/.result.fwpilot-AbC123/result.json "
    "/tmp/treemend /tmp/filesystem.db";
constexpr char kInstalled[] = "/usr/lib/libsqlite3.so.0.8.6";
constexpr uint32_t kRoom = 26214400 + (1u << 20);

// The key folder and version record of the test running, for the trust
// loader (a plain function pointer).
struct TrustPaths {
  std::string scratch;
  std::string versionFile;
};

TrustPaths& Paths() {
  static TrustPaths paths;
  return paths;
}

std::unique_ptr<upgrader::PackageTrust> ScratchTrust(upgrader::Device& platform) {
  return upgrader::LoadSignedTrust(platform, Paths().scratch + "/keys", Paths().versionFile);
}

class SignedStagesTest : public SignatureTest {
 protected:
  void SetUp() override {
    SignatureTest::SetUp();
    Paths().scratch = Path("");
    Paths().scratch.pop_back();
    Paths().versionFile = Paths().scratch + "/var/version";
    MakeFolder(Path("keys"));
    ASSERT_TRUE(WriteWholeFile(Path("keys/maker.pem"), FileContent(PublicKeyPath(KeysDir(), "ed25519"))));
    MakeFolder(Path("var"));
    FreshDevice();
  }

  // A device with the upload and destination folders and room to spare, and
  // an empty run record.
  void FreshDevice() {
    device_ = std::make_unique<MemoryDevice>(1700000123u);
    device_->AddFolder("/tmp/ramdisk");
    device_->AddFolder("/usr/lib");
    device_->AddFolder("/etc");
    device_->freeSpace = kRoom;
    record_ = upgrader::RunRecord{};
  }

  // Uploads the package signed with version.
  void Upload(uint64_t version) {
    const std::string package = MakePackage("package");
    Sign(package, "ed25519", version);
    device_->AddFile(kUpload, FileContent(package));
  }

  int Run() { return upgrader::RunUpgradeStages(*device_, "/tmp/wdfeed", record_, ScratchTrust); }

  [[nodiscard]] bool Ran(const std::string& command) const {
    return std::any_of(device_->events.begin(), device_->events.end(),
                       [&command](const std::string& event) { return event == "run " + command; });
  }

  [[nodiscard]] std::string Record() const { return ReadAllOr(Path("var/version")); }

  static std::string ReadAllOr(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? FileContent(path) : std::string("(none)");
  }

  std::unique_ptr<MemoryDevice> device_;
  upgrader::RunRecord record_;
};

TEST_F(SignedStagesTest, AHigherVersionIsRecordedAndNamedInTheRunRecord) {
  const struct {
    const char* name;
    const char* before;  // nullptr: no record yet
    uint64_t version;
    const char* after;
    upgrader::VersionRecord state;
  } cases[] = {
      {"first", nullptr, 7, "7\n", upgrader::VersionRecord::kWritten},
      {"higher", "5\n", 7, "7\n", upgrader::VersionRecord::kWritten},
      {"equal", "7\n", 7, "7\n", upgrader::VersionRecord::kUnchanged},
      {"none given", nullptr, 0, "(none)", upgrader::VersionRecord::kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("var/version").c_str());
    if (c.before != nullptr) {
      ASSERT_TRUE(WriteWholeFile(Path("var/version"), c.before));
    }
    FreshDevice();
    Upload(c.version);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Record(), c.after);
    EXPECT_TRUE(record_.upgraded);
    EXPECT_EQ(record_.versionRecord, c.state);
    ASSERT_TRUE(record_.signature.has_value());
    EXPECT_EQ(record_.signature->algorithm, "Ed25519");
    EXPECT_EQ(record_.signature->version, c.version);
    EXPECT_EQ(record_.signature->keyId.size(), 64u);
    EXPECT_TRUE(Ran(kValidator));
  }
}

// The record is written before anything is put in place: a failure of the
// very first rename still leaves it raised.
TEST_F(SignedStagesTest, TheVersionIsRecordedBeforeTheFirstFileIsPutInPlace) {
  ASSERT_TRUE(WriteWholeFile(Path("var/version"), "5\n"));
  Upload(7);
  device_->Fail("commit", "/tmp/treemend", EIO);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Record(), "7\n");
  EXPECT_EQ(record_.versionRecord, upgrader::VersionRecord::kWritten);
  EXPECT_FALSE(device_->Exists("/tmp/treemend"));
  EXPECT_FALSE(Ran(kValidator));
}

// A record that cannot be written (here: two folders above it are missing,
// and only one is made; a record that cannot be read is refused earlier,
// when the trust is loaded): an early stop in the unpack stage, said at
// LOG_ERR, with no inner file in place, the upload kept and no command
// beyond the finish.
TEST_F(SignedStagesTest, AnUnwritableRecordStopsTheRunBeforeAnythingIsInstalled) {
  Paths().versionFile = Paths().scratch + "/absent/var/version";
  Upload(7);

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(record_.stage, upgrader::DriverStage::kUnpack);
  EXPECT_FALSE(record_.upgraded);
  EXPECT_EQ(record_.versionRecord, upgrader::VersionRecord::kFailed);
  const std::string prefix =
      "Unable to record installed version 7, nothing is installed: " + Paths().versionFile + ": ";
  EXPECT_EQ(record_.reason.rfind(prefix, 0), 0u) << record_.reason;
  bool logged = false;
  for (const auto& [priority, message] : device_->logs) {
    logged = logged || (priority == LOG_ERR && message == record_.reason + "\n");
  }
  EXPECT_TRUE(logged);
  for (const char* path : {"/tmp/treemend", kInstalled, "/tmp/filesystem.db"}) {
    EXPECT_FALSE(device_->Exists(path)) << path;
  }
  EXPECT_TRUE(device_->Exists(kUpload));
  EXPECT_EQ(device_->commands,
            (std::vector<std::string>{"journalctl --flush", "pkill -9 -x wdfeed", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(device_->freeSpace, kRoom) << "temporary files left";
}

// A signed package without a validator or library: the device's own
// validator is chosen, or the run refused, before the version is recorded;
// a refusal installs nothing and leaves the record as it was.
TEST_F(SignedStagesTest, APackageWithoutValidatorIsDecidedBeforeTheVersionIsRecorded) {
  const struct {
    const char* name;
    mode_t residentMode;
    int status;
    const char* record;
  } cases[] = {
      {"usable", 0755, 1, "7\n"},
      {"group-writable", 0775, 0, "5\n"},
  };
  std::string database(std::string("SQLite format 3") + '\0');
  database.resize(1024, '\0');
  std::vector<std::string> inputs;
  for (int i = 0; i < 5; ++i) {
    inputs.push_back(Path("thin.inner" + std::to_string(i)));
    ASSERT_TRUE(WriteWholeFile(inputs.back(), i == 4 ? database : i < 2 ? "carried\n" : ""));
  }
  std::string error;
  ASSERT_TRUE(upgradeFile::WritePackage(inputs, Path("thin"), error)) << error;
  Sign(Path("thin"), "ed25519", 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(Path("var/version"), "5\n"));
    FreshDevice();
    device_->AddFile(kUpload, FileContent(Path("thin")));
    device_->AddFile(kInstalled, "installed library", 0, 0755);
    device_->AddFile("/usr/sbin/treemend", "resident", 0, c.residentMode);
    device_->privateFiles["formats"] = "plain\n";

    EXPECT_EQ(Run(), c.status) << record_.reason;
    EXPECT_EQ(Record(), c.record);
    EXPECT_EQ(Ran("TREEMEND_RESULT_FILE=/tmp/ramdisk/.result.fwpilot-AbC123/result.json "
                  "/usr/sbin/treemend /tmp/filesystem.db"),
              c.status == 1);
    EXPECT_EQ(device_->Exists("/tmp/filesystem.db"), c.status == 1);
    EXPECT_FALSE(device_->Exists("/tmp/treemend"));
    EXPECT_EQ(device_->Find(kInstalled)->content, "installed library");
  }
}

}  // namespace
}  // namespace norv::test
