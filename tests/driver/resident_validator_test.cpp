// A package whose validator or library inner file is empty, on a device held
// in memory: what the run installs and runs, which resident validator it
// takes, and that a run which cannot take one stops before it installs
// anything.
#include "driver/resident_validator.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/database_header.h"
#include "driver/stages.h"
#include "format/database_schema.h"
#include "tests/driver/stage_scene.h"

namespace norv::upgrader {
namespace {

// Doubles as the key into commandStatus, so it must match the command the run issues character for
// character, redirection included.
constexpr char kFormatsCommand[] = "/usr/sbin/treemend --formats >/tmp/ramdisk/.result.fwpilot-AbC123/formats";
// The expected events for the two validators differ only in the program: the installed one here,
// the one extracted to /tmp below. Both get the same database and the same environment.
constexpr char kResidentRun[] =
    "run TREEMEND_RESULT_FILE=/tmp/ramdisk/.result.fwpilot-AbC123/result.json TREEMEND_PROGRESS_FD=pipe "
    "/usr/sbin/treemend /tmp/filesystem.db";
constexpr char kPackageRun[] =
    "run TREEMEND_RESULT_FILE=/tmp/ramdisk/.result.fwpilot-AbC123/result.json TREEMEND_PROGRESS_FD=pipe /tmp/treemend "
    "/tmp/filesystem.db";
constexpr char kStopped[] = "Upgrade stopped: the package carries no validator and the device's cannot be used: ";

// Writes the most significant byte first, as SQLite stores its header integers: 0x01020304 becomes
// 01 02 03 04. The cast to unsigned keeps the shift well defined for negative values, so -1
// becomes four ff bytes.
void PutBigEndian(std::string& bytes, size_t offset, int32_t value) {
  for (size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<char>((static_cast<uint32_t>(value) >> (24 - 8 * i)) & 0xff);
  }
}

// The first bytes of an SQLite database with that mark, and a few pages'
// worth after them.
std::string DatabaseBytes(int32_t applicationId, int32_t userVersion) {
  // The NUL is added separately because a string built from the literal alone would stop before
  // it; the file signature is 16 bytes with it.
  std::string bytes(std::string("SQLite format 3") + '\0');
  bytes.resize(4096, '\0');
  // SQLite keeps the user version at offset 60 and the application id at offset 68 of its header.
  PutBigEndian(bytes, 60, userVersion);
  PutBigEndian(bytes, 68, applicationId);
  return bytes;
}

// Position decides the role: the third inner file is the validator, the fourth the library and the
// fifth the database. An empty string makes an empty inner file, not a missing one.
std::string Package(const std::string& validator, const std::string& library, const std::string& database) {
  return test::PackageBytes({"inner file 0", "inner file 1", validator, library, database});
}

// Sets up a device on which the resident validator is acceptable: owned by root, mode 0755, and
// listing three formats. Tests change the device first and then call Run, which leaves its outcome
// in record. GoogleTest builds a new fixture for each test, so no change carries over.
class ResidentValidatorTest : public ::testing::Test {
 protected:
  ResidentValidatorTest() {
    device.AddFile("/usr/lib/libsqlite3.so.0.8.6", "installed library", 0, 0755);
    device.AddFile("/usr/sbin/treemend", "resident validator", 0, 0755);
    // Stands in for what the --formats command would have written to its output file, one format
    // per line.
    device.privateFiles["formats"] = "plain\nmarked-1\nmarked-2\n";
  }

  // The return value alone does not tell success: a refused package gives 0, but a validator that
  // ran and failed gives 1, as a successful run does. Look at record.upgraded for that.
  int Run(const std::string& package) {
    device.AddFile("/tmp/ramdisk/ud1", package);
    return RunUpgradeStages(device, "/tmp/wdfeed", record, UncheckedTrust);
  }

  test::SceneDevice device;
  RunRecord record;
};

// The device's own validator: how it may be wrong, each a stop before
// anything is installed, and the reason the run gives.
struct RefusalCase {
  const char* name;
  // Applied to the healthy device before the run; the case that is wrong only in its database
  // passes an empty function.
  std::function<void(test::SceneDevice&)> spoil;
  std::string database;
  const char* reason;
};

// Adds only the parameter interface, because the fixture already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class ResidentRefusalTest : public ResidentValidatorTest, public ::testing::WithParamInterface<RefusalCase> {};

// Validator and library are both empty, so the run depends on the resident validator and is
// stopped by the one thing the case spoils.
TEST_P(ResidentRefusalTest, StopsBeforeAnythingIsInstalled) {
  const RefusalCase& c = GetParam();
  c.spoil(device);
  EXPECT_EQ(Run(Package("", "", c.database)), 0);

  const std::string reason = kStopped + std::string(c.reason);
  EXPECT_EQ(record.reason, reason);
  EXPECT_TRUE(device.Logged(LOG_ERR, reason + "\n"));
  // The stage stays at unpacking, and no replace, link, validator or systemctl event may appear in
  // the device's record.
  EXPECT_EQ(record.stage, DriverStage::kUnpack);
  EXPECT_FALSE(record.upgraded);
  EXPECT_TRUE(device.EventsStartingWith("replace").empty());
  EXPECT_TRUE(device.EventsStartingWith("run ln").empty());
  EXPECT_TRUE(device.EventsStartingWith("run TREEMEND_RESULT_FILE").empty());
  EXPECT_TRUE(device.EventsStartingWith("run systemctl").empty());
  // A refused package stays where it was found, while a completed upgrade removes it.
  EXPECT_TRUE(device.Exists("/tmp/ramdisk/ud1"));
  EXPECT_EQ(device.Find("/usr/lib/libsqlite3.so.0.8.6")->content, "installed library");
  EXPECT_FALSE(device.Exists("/tmp/filesystem.db"));
}

const int32_t kOurs = format::kApplicationId;

// Ownership and write permission are checked on the folders above the program too, and the sticky
// bit on /usr/sbin does not excuse its being writable. The format cases turn on the listing: user
// version 2 needs marked-2, so a list ending at marked-1 is refused, and a lone newline counts as
// an empty list, which fails even a plain database.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ResidentRefusalTest,
    ::testing::Values(
        RefusalCase{"Absent", [](test::SceneDevice& d) { d.Unlink("/usr/sbin/treemend"); }, DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend does not exist"},
        RefusalCase{"NotRoots", [](test::SceneDevice& d) { d.AddFile("/usr/sbin/treemend", "v", 1000, 0755); },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is owned by uid 1000"},
        RefusalCase{"GroupWritable", [](test::SceneDevice& d) { d.SetMode("/usr/sbin/treemend", 0775); },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is writable by group or others"},
        RefusalCase{"OtherWritable", [](test::SceneDevice& d) { d.SetMode("/usr/sbin/treemend", 0757); },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is writable by group or others"},
        RefusalCase{"FolderWritable", [](test::SceneDevice& d) { d.SetMode("/usr/sbin", 01777); },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin is writable by group or others"},
        RefusalCase{"FolderNotRoots", [](test::SceneDevice& d) { d.AddFolder("/usr", 1000); }, DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr is owned by uid 1000"},
        RefusalCase{"ALink",
                    [](test::SceneDevice& d) {
                      d.AddFile("/usr/sbin/treemend.real", "v", 0, 0755);
                      // The link's target is itself root's and 0755, so the link alone is the
                      // cause of the refusal.
                      d.AddLink("/usr/sbin/treemend", "treemend.real");
                    },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is a symbolic link"},
        RefusalCase{"AFolder",
                    [](test::SceneDevice& d) {
                      // The file has to go before a folder can take its name.
                      d.Unlink("/usr/sbin/treemend");
                      d.AddFolder("/usr/sbin/treemend");
                    },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is not a regular file"},
        RefusalCase{"WithoutTheOption", [](test::SceneDevice& d) { d.commandStatus[kFormatsCommand] = 2 << 8; },
                    DatabaseBytes(kOurs, 1),
                    "/usr/sbin/treemend does not list the formats it reads (--formats: exit status 2)"},
        RefusalCase{"SaysNothing", [](test::SceneDevice& d) { d.privateFiles.erase("formats"); },
                    DatabaseBytes(kOurs, 1), "/usr/sbin/treemend does not list the formats it reads: missing"},
        RefusalCase{"NotListingTheFormat",
                    [](test::SceneDevice& d) { d.privateFiles["formats"] = "plain\nmarked-1\n"; },
                    DatabaseBytes(kOurs, 2),
                    "/usr/sbin/treemend does not read the database's format marked-2 (it reads plain, marked-1)"},
        RefusalCase{"ListingNothing", [](test::SceneDevice& d) { d.privateFiles["formats"] = "\n"; },
                    DatabaseBytes(0, 0),
                    "/usr/sbin/treemend does not read the database's format plain (it reads none)"},
        RefusalCase{"NoDatabase", [](test::SceneDevice&) {}, "database bytes",
                    "the package database is no SQLite database"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Which programs a package brings, what the run installs of it and what it
// runs: an empty library leaves the installed one and its links alone, an
// empty validator runs the device's own, which is asked for its formats
// first.
struct PartsCase {
  // An empty validator or library text means the package does not bring that part. The formats are
  // asked for exactly when the validator is empty, whatever the library is.
  const char* name;
  const char* validator;
  const char* library;
  bool formatsAsked;
  const char* validatorRun;
};

class PackagePartsTest : public ResidentValidatorTest, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(PackagePartsTest, InstallsAndRunsWhatThePackageBrings) {
  const PartsCase& c = GetParam();
  // Decides the three library checks below: with a new library one file is replaced and two links
  // are made, without one neither happens and the old content stays.
  const bool library = *c.library != '\0';
  EXPECT_EQ(Run(Package(c.validator, c.library, DatabaseBytes(kOurs, 1))), 1);

  EXPECT_TRUE(record.upgraded) << record.reason;
  EXPECT_EQ(device.EventsStartingWith("run /usr/sbin/treemend --formats").size(), c.formatsAsked ? 1u : 0u);
  // Comparing the whole list also proves that just one validator ran, not the package's and the
  // resident one in turn.
  EXPECT_EQ(device.EventsStartingWith("run TREEMEND_RESULT_FILE"), std::vector<std::string>{c.validatorRun});
  EXPECT_EQ(device.EventsStartingWith("run ln -rs").size(), library ? 2u : 0u);
  EXPECT_EQ(device.Find("/usr/lib/libsqlite3.so.0.8.6")->content, library ? c.library : "installed library");
  EXPECT_EQ(device.EventsStartingWith("replace /usr/lib/").size(), library ? 1u : 0u);
  const test::MemoryDevice::Node* extracted = device.Find("/tmp/treemend");
  // An empty validator must not leave an empty program at the extraction path.
  EXPECT_EQ(extracted != nullptr, *c.validator != '\0');
  EXPECT_EQ(device.Find("/tmp/filesystem.db")->content, DatabaseBytes(kOurs, 1));
  // Removing the start marker belongs to success; the failing run further down has to keep it.
  EXPECT_EQ(device.EventsStartingWith("run rm /etc/upgrade_started").size(), 1u);
  EXPECT_FALSE(device.Exists("/tmp/ramdisk/ud1"));
  // Compared with the flag rather than expected true, so the message must also be absent when the
  // package brings its own validator.
  EXPECT_EQ(device.Logged(LOG_INFO,
                          "The package carries no validator: /usr/sbin/treemend reads its database "
                          "(format marked-1)\n"),
            c.formatsAsked);
}

INSTANTIATE_TEST_SUITE_P(Parts, PackagePartsTest,
                         ::testing::Values(PartsCase{"Both", "validator program", "new library", false, kPackageRun},
                                           PartsCase{"NoLibrary", "validator program", "", false, kPackageRun},
                                           PartsCase{"NoValidator", "", "new library", true, kResidentRun},
                                           PartsCase{"Neither", "", "", true, kResidentRun}),
                         [](const ::testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

// The resident validator's status is the run's as the package's would be: a
// failure keeps the start marker.
TEST_F(ResidentValidatorTest, AFailingResidentValidatorKeepsTheStartMarker) {
  // The value is a wait status, which holds the exit code in its second byte: 1 << 8 is exit
  // status 1. The key is the bare command, without the environment settings that the recorded
  // event shows.
  device.commandStatus["/usr/sbin/treemend /tmp/filesystem.db"] = 1 << 8;
  // The unmarked database has the format plain, which the default listing includes, so the run
  // gets as far as the validator and fails there.
  EXPECT_EQ(Run(Package("", "", DatabaseBytes(0, 0))), 1);
  EXPECT_FALSE(record.upgraded);
  EXPECT_EQ(record.validatorStatus, 1);
  EXPECT_TRUE(device.EventsStartingWith("run rm /etc/upgrade_started").empty());
}

// The format as the header's fixed offsets give it, for marks whose bytes
// differ in each position; the bytes must start an SQLite database.
TEST(DatabaseHeaderTest, ReadsTheMarkFromTheFixedOffsets) {
  // An application id other than the expected one gives plain, whatever the user version. The
  // version is read as a signed big-endian number: 0x01000002 is 16777218, and -1 gives
  // "marked--1". The last three are refused: 99 bytes is one short of the 100-byte header, and the
  // other two are long enough but lack the signature.
  const struct {
    std::string header;
    bool read;
    const char* name;
  } cases[] = {
      {DatabaseBytes(0, 0), true, "plain"},
      {DatabaseBytes(0x01020304, 1), true, "plain"},
      {DatabaseBytes(kOurs, 1), true, "marked-1"},
      {DatabaseBytes(kOurs, 2), true, "marked-2"},
      {DatabaseBytes(kOurs, 0x01000002), true, "marked-16777218"},
      {DatabaseBytes(kOurs, -1), true, "marked--1"},
      {DatabaseBytes(0x444D524E, 1), true, "plain"},  // the mark's bytes reversed
      {DatabaseBytes(kOurs, 1).substr(0, 99), false, ""},
      {"SQLite format 2" + DatabaseBytes(kOurs, 1).substr(15), false, ""},
      {std::string(100, '\0'), false, ""},
  };
  for (const auto& c : cases) {
    std::string name = "untouched";
    std::string why;
    EXPECT_EQ(DatabaseFormatOfHeader(c.header, name, why), c.read) << c.name;
    // On refusal the name must keep what the caller had in it.
    EXPECT_EQ(name, c.read ? c.name : "untouched");
  }
}

}  // namespace
}  // namespace norv::upgrader
