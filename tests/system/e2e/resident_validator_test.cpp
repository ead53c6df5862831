// A package without validator and library (fwpack build --thin) through the
// whole upgrade: the device's own /usr/sbin/treemend, the real program,
// brings a device at the base to the target and its installed library stays
// as it was; a resident validator that is missing, not root's alone, a link,
// without --formats or not reading the database's format stops the run
// before anything is installed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/json_members.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr char kResident[] = "/usr/sbin/treemend";
constexpr char kResidentReal[] = "/usr/sbin/treemend.real";
constexpr char kRunRecord[] = "/var/lib/fwpilot/last-run.json";
constexpr char kInstalledState[] = "/var/lib/fwpilot/installed.db";
constexpr char kInstalledLibrary[] = "the device's own library\n";
constexpr char kStopped[] = "Upgrade stopped: the package carries no validator and the device's cannot be used: ";

struct ThinScene {
  std::string thin;       // the target against the device tree's package, without validator and library
  std::string baseState;  // the state a device keeps after installing that package
  std::string why;
};

const ThinScene& TheThinScene() {
  static const ThinScene scene = [] {
    ThinScene made;
    const std::string dir = Prepared(
        kWorkDir, "resident-validator",
        [](const std::string& folder, std::string& why) {
          const SmallScene& small = TheSmallScene();
          if (!small.why.empty()) {
            why = small.why;
            return false;
          }
          if (!BuildTreePackage(small.device, folder, folder + "/base-package", why)) {
            return false;
          }
          const std::string log = folder + "/thin.log";
          if (RunHostProgram({BuiltBinary("fwpack"), "build", "--rootfs", small.target, "--thin", "--base",
                              folder + "/base-package", "--xz-preset", "1", "--quiet", "-o", folder + "/thin"},
                             log) != 0) {
            why = "fwpack build --thin failed, see " + log;
            return false;
          }
          // A thin delta is taken only by a device that kept its base's
          // state; the base database has the same rows.
          if (RunHostProgram({BuiltBinary("fwpack"), "extract", folder + "/base-package", "4", folder + "/base.db"},
                             log) != 0) {
            why = "fwpack extract failed, see " + log;
            return false;
          }
          return true;
        },
        made.why);
    made.thin = dir + "/thin";
    made.baseState = dir + "/base.db";
    return made;
  }();
  return scene;
}

bool RanCommandStartingWith(const SandboxResult& result, const std::string& start) {
  return std::any_of(result.commands.begin(), result.commands.end(),
                     [&start](const std::string& command) { return command.rfind(start, 0) == 0; });
}

class ResidentValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TheSmallScene().why, "");
    ASSERT_EQ(TheThinScene().why, "");
  }

  // Stages fwpilot, the thin package, an installed library and, with tree,
  // the device tree; then runs fwpilot after beforeScript.
  static SandboxResult Run(DeviceSandbox& sandbox, bool tree, const std::string& beforeScript) {
    if (tree) {
      StageTree(sandbox, TheSmallScene().device);
      sandbox.PutHostFile(kInstalledState, TheThinScene().baseState, 0600);
    }
    StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutFile(kSqliteCopy, kInstalledLibrary, 0755);
    sandbox.PutHostFile(kUpload, TheThinScene().thin, 0644);
    RunOptions options;
    options.beforeScript = beforeScript;
    if (tree) {
      const SmallScene& small = TheSmallScene();
      options.afterScript =
          ObserveScript(ListedPaths(small.before, small.after), ListedFolders(small.before, small.after), kDatabase);
    }
    return sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  }
};

TEST_F(ResidentValidatorTest, TheDevicesOwnValidatorBringsTheDeviceToTheTarget) {
  DeviceSandbox sandbox;
  sandbox.PutHostFile(kResident, BuiltBinary("treemend"), 0755);
  const SandboxResult result = Run(sandbox, true, "");

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system")) << Text(Trail(result, "treemend"));
  // The delta stores its changed files as binary deltas: format version 2.
  EXPECT_TRUE(Logged(result, "fwpilot", kInfo,
                     "The package carries no validator: /usr/sbin/treemend reads its database (format marked-2)"))
      << Text(Trail(result, "fwpilot"));
  EXPECT_EQ(result.FindChange(kMarker), nullptr);
  EXPECT_TRUE(RanCommandStartingWith(result, "/usr/sbin/treemend --formats >"));
  EXPECT_TRUE(RanCommandStartingWith(result, "/usr/sbin/treemend /tmp/filesystem.db"));
  EXPECT_FALSE(RanCommandStartingWith(result, "/tmp/treemend"));
  EXPECT_FALSE(RanCommandStartingWith(result, "ln -rs"));
  EXPECT_FALSE(HasTmpEntry(result, kTreemend));
  const Observation seen = ParseObservation(result.afterOutput);
  EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << seen.verdict << "\n" << Text(seen.mismatches);
  // The installed library is the one staged, and no link was made to it.
  std::string library;
  ASSERT_TRUE(ReadWholeFile(result.ChangedCopy(kSqliteCopy), library));
  EXPECT_EQ(library, kInstalledLibrary);
  EXPECT_EQ(result.FindChange("/usr/lib/libsqlite3.so"), nullptr);
  EXPECT_EQ(result.FindChange("/usr/lib/libsqlite3.so.0"), nullptr);
}

// How the device's validator may be unfit, each staged by the script before
// the run, and the reason the run then gives.
struct UnfitCase {
  const char* name;
  bool staged;  // the built treemend at /usr/sbin/treemend
  const char* script;
  const char* reason;
};

class UnfitResidentTest : public ResidentValidatorTest, public ::testing::WithParamInterface<UnfitCase> {};

TEST_P(UnfitResidentTest, StopsBeforeAnythingIsInstalled) {
  const UnfitCase& c = GetParam();
  DeviceSandbox sandbox;
  if (c.staged) {
    sandbox.PutHostFile(kResident, BuiltBinary("treemend"), 0755);
  }
  const SandboxResult result = Run(sandbox, false, c.script);

  const std::string reason = kStopped + std::string(c.reason);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(Logged(result, "fwpilot", kErr, reason)) << Text(Trail(result, "fwpilot"));
  EXPECT_TRUE(Trail(result, "treemend").empty()) << Text(Trail(result, "treemend"));
  EXPECT_FALSE(RanCommandStartingWith(result, "/usr/sbin/treemend /tmp/filesystem.db"));
  EXPECT_FALSE(HasTmpEntry(result, kDatabase));
  EXPECT_FALSE(HasTmpEntry(result, kTreemend));
  EXPECT_TRUE(HasTmpEntry(result, kUpload));
  // Only the start marker and the run record; the library as staged.
  EXPECT_EQ(UnstagedChanges(result, {kFwpilot, kResident, kResidentReal, kSqliteCopy, kUpload}),
            (std::vector<std::string>{"d /etc", "d /var", "d /var/lib", "d /var/lib/fwpilot",
                                      "f " + std::string(kMarker), "f " + std::string(kRunRecord)}));
  std::string library;
  ASSERT_TRUE(ReadWholeFile(result.ChangedCopy(kSqliteCopy), library));
  EXPECT_EQ(library, kInstalledLibrary);
  const std::map<std::string, std::string> record =
      JsonMembers(result.ChangedCopy(kRunRecord), result.outDir + "/last-run.members");
  EXPECT_EQ(record.count("reason") == 1 ? record.at("reason") : "(none)", "\"" + reason + "\"");
  EXPECT_EQ(record.count("stage") == 1 ? record.at("stage") : "(none)", "\"unpack\"");
}

// An old validator rejects the option as unknown with status 2; one that
// reads only plain databases lists only that.
constexpr char kWithoutOption[] =
    "printf '#!/bin/dash\\necho \"treemend: unknown option --formats\" >&2\\nexit 2\\n' >/usr/sbin/treemend\n"
    "chmod 755 /usr/sbin/treemend\n";
constexpr char kPlainOnly[] =
    "printf '#!/bin/dash\\necho plain\\n' >/usr/sbin/treemend\n"
    "chmod 755 /usr/sbin/treemend\n";

INSTANTIATE_TEST_SUITE_P(
    Unfit, UnfitResidentTest,
    ::testing::Values(
        UnfitCase{"Absent", false, "", "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend does not exist"},
        UnfitCase{"NotRoots", true, "chown 1000 /usr/sbin/treemend\n",
                  "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is owned by uid 1000"},
        UnfitCase{"GroupWritable", true, "chmod 775 /usr/sbin/treemend\n",
                  "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is writable by group or others"},
        UnfitCase{"FolderWritable", true, "chmod 777 /usr/sbin\n",
                  "/usr/sbin/treemend cannot be trusted: /usr/sbin is writable by group or others"},
        UnfitCase{"ALink", true,
                  "mv /usr/sbin/treemend /usr/sbin/treemend.real\nln -s treemend.real /usr/sbin/treemend\n",
                  "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is a symbolic link"},
        UnfitCase{"AFolder", false, "mkdir -m 755 /usr/sbin/treemend\n",
                  "/usr/sbin/treemend cannot be trusted: /usr/sbin/treemend is not a regular file"},
        UnfitCase{"WithoutTheOption", false, kWithoutOption,
                  "/usr/sbin/treemend does not list the formats it reads (--formats: exit status 2)"},
        UnfitCase{"NotListingTheFormat", false, kPlainOnly,
                  "/usr/sbin/treemend does not read the database's format marked-2 (it reads plain)"}),
    [](const ::testing::TestParamInfo<UnfitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test::fault
