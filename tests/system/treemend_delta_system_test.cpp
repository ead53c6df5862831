// treemend on deltas built by `fwpack db --base`: the paths the base had and
// the new tree lacks are removed after the repair (never through a link, a
// folder only when empty), and a thin delta, which carries only the entries
// that changed, is taken exactly by a device whose installed state is its
// base or its result.
#include <random>

#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

constexpr char kInstalledState[] = "/var/lib/fwpilot/installed.db";

// The base: files, folders and a link that the target drops, among others
// that it keeps or changes.
const std::vector<Node> kBase = {
    Dir("/opt", 0755),
    Dir("/opt/app", 0755),
    File("/opt/app/keep.conf", 0644, "keep\n"),
    File("/opt/app/change.conf", 0644, "old\n"),
    File("/opt/app/gone.txt", 0644, "gone\n"),
    Dir("/opt/app/oldfolder", 0755),
    File("/opt/app/oldfolder/a", 0644, "a\n"),
    Dir("/opt/app/deep", 0755),
    Dir("/opt/app/deep/er", 0755),
    File("/opt/app/deep/er/x", 0644, "x\n"),
    Link("/opt/app/oldlink", "keep.conf"),
    File("/opt/app/lured", 0644, "lured\n"),
    Dir("/opt/app/userdir", 0755),
};

const std::vector<Node> kTarget = {
    Dir("/opt", 0755),
    Dir("/opt/app", 0755),
    File("/opt/app/keep.conf", 0644, "keep\n"),
    File("/opt/app/change.conf", 0644, "new\n"),
    File("/opt/app/added", 0644, "added\n"),
};

// Another version, neither the base nor the target.
const std::vector<Node> kOther = {
    Dir("/opt", 0755),
    Dir("/opt/app", 0755),
    File("/opt/app/keep.conf", 0644, "other\n"),
};

// Every path the three trees name, as the target has them (or missing).
std::vector<std::string> TargetSeen() {
  std::vector<std::string> seen = DescribedTree(kTarget);
  for (const char* gone : {"/opt/app/gone.txt", "/opt/app/oldfolder", "/opt/app/oldfolder/a", "/opt/app/deep",
                           "/opt/app/oldlink", "/opt/app/lured", "/opt/app/userdir"}) {
    seen.push_back(Missing(gone));
  }
  return seen;
}

std::vector<std::string> BaseSeen() {
  std::vector<std::string> seen = DescribedTree(kBase);
  seen.push_back(Missing("/opt/app/added"));
  return seen;
}

class DeltaSystemTest : public TreemendSystemTest {
 protected:
  void SetUp() override {
    TreemendSystemTest::SetUp();
    base_ = BuildDatabase(kBase);
    ASSERT_NE(base_, "");
    delta_ = BuildDatabase(kTarget, {"--base", base_});
    thin_ = BuildDatabase(kTarget, {"--base", base_, "--thin"});
    full_ = BuildDatabase(kTarget);
    ASSERT_NE(delta_, "");
    ASSERT_NE(thin_, "");
    ASSERT_NE(full_, "");
  }

  // A device that ran the full package of tree: it holds tree and the
  // installed state of that run (sandbox keeps what the result names).
  SandboxResult Installed(DeviceSandbox& sandbox, const std::vector<Node>& tree, const std::string& database) {
    StageNodes(sandbox, tree);
    SandboxResult result = RunTreemend(sandbox, database);
    EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Joined(LogTrail(result));
    return result;
  }

  static RunOptions Describing(const std::vector<std::string>& expected) {
    RunOptions options;
    options.afterScript = DescribeScript(expected);
    return options;
  }

  std::string base_;
  std::string delta_;
  std::string thin_;
  std::string full_;
};

// ---------------------------------------------------------------------------
// Removal

TEST_F(DeltaSystemTest, RemovesWhatTheTreeDroppedNeverThroughALinkAndKeepsAFolderThatIsNotEmpty) {
  DeviceSandbox sandbox;
  StageNodes(sandbox, kBase);
  sandbox.PutFile("/opt/app/userdir/mine", "mine\n");
  sandbox.PutFile("/etc/victim", "victim\n");
  sandbox.PutDirectory("/etc/victimdir");
  sandbox.PutDirectory("/etc/victimdir/er");
  sandbox.PutFile("/etc/victimdir/er/x", "x\n");
  std::vector<std::string> expected = TargetSeen();
  // The folder still holds a file the trees never named: it stays.
  expected.erase(std::find(expected.begin(), expected.end(), Missing("/opt/app/userdir")));
  expected.push_back(Holds("/opt/app/userdir", "mine"));
  // What the planted links pointed at is untouched.
  expected.push_back("/etc/victim file 644 " + Sha1Hex("victim\n"));
  expected.push_back("/etc/victimdir/er/x file 644 " + Sha1Hex("x\n"));
  RunOptions options = Describing(expected);
  // Another user swaps a dropped file for a link; a dropped folder became a
  // link of root's. Neither is followed: each goes as a link.
  options.beforeScript =
      "rm /opt/app/lured && ln -s /etc/victim /opt/app/lured && chown -h 1000:1000 /opt/app/lured\n"
      "rm -r /opt/app/deep && ln -s /etc/victimdir /opt/app/deep\n";
  const SandboxResult result = RunTreemend(sandbox, delta_, options);

  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Joined(LogTrail(result));
  EXPECT_EQ(result.afterOutput, Joined(expected));
  // gone.txt, oldfolder and its file, oldlink, and the two links.
  EXPECT_TRUE(HasLine(Logged(result, kInfo), "6 entries removed")) << Joined(Logged(result, kInfo));
  EXPECT_TRUE(
      HasLine(Logged(result, kInfo), "Kept /opt/app/userdir: the folder holds entries the new tree does not name"))
      << Joined(Logged(result, kInfo));
  EXPECT_EQ(Logged(result, kErr), std::vector<std::string>{});
}

struct RemovedRowCase {
  const char* name;
  std::string sql;  // edit of the delta
  int exitStatus;
  std::string printed;  // a line on standard output ("" for none)
  bool removes;         // whether gone.txt goes
};

class RemovedRowTest : public DeltaSystemTest, public ::testing::WithParamInterface<RemovedRowCase> {};

TEST_P(RemovedRowTest, IsCarriedOutOnlyWhenSoundAndInOurFormat) {
  const RemovedRowCase& c = GetParam();
  ASSERT_EQ(EditDatabase(delta_, c.sql), "");
  DeviceSandbox sandbox;
  StageNodes(sandbox, kBase);
  const std::string gone =
      c.removes ? Missing("/opt/app/gone.txt") : Described(File("/opt/app/gone.txt", 0644, "gone\n"));
  const SandboxResult result = RunTreemend(sandbox, delta_, Describing({gone}));
  EXPECT_EQ(result.exitStatus, c.exitStatus) << result.stdoutText << Joined(LogTrail(result));
  if (!c.printed.empty()) {
    EXPECT_NE(result.stdoutText.find(c.printed + "\n"), std::string::npos) << result.stdoutText;
  }
  EXPECT_EQ(result.afterOutput, Joined({gone}));
}

const RemovedRowCase kRemovedRowCases[] = {
    {"AsBuilt", "SELECT 1;", 0, "", true},
    {"AlsoARowOfTheTree", "INSERT INTO removed VALUES ('/opt/app/keep.conf');", 1,
     "Refusing the database: removed row /opt/app/keep.conf: the path is also a row of the new tree; it cannot both go "
     "and stay",
     false},
    {"NotNormal", "INSERT INTO removed VALUES ('/opt/app/../../etc/passwd');", 1,
     "Refusing the database: removed row /opt/app/../../etc/passwd: the path is not a normal path (an empty, \".\" or "
     "\"..\" component, or a trailing \"/\")",
     false},
    {"TheRoot", "INSERT INTO removed VALUES ('/');", 1,
     "Refusing the database: removed row /: the path is the root folder", false},
    // The device's own records are refused alone; the rest goes on.
    {"TheDevicesRecords", "INSERT INTO removed VALUES ('/var/lib/fwpilot/version');", 1,
     "Refusing /var/lib/fwpilot/version: the device keeps its own records there, which no database may change", true},
    // Another builder's table, or one of a version that has none, means
    // nothing. (The changed file's binary delta, a record of version 2 too,
    // is dropped with its row, so that only the removal is at stake.)
    {"WithoutOurMark", "DELETE FROM files WHERE path IN (SELECT path FROM content_deltas); PRAGMA application_id = 0;",
     0, "", false},
    {"OfVersionOne", "DELETE FROM files WHERE path IN (SELECT path FROM content_deltas); PRAGMA user_version = 1;", 0,
     "", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, RemovedRowTest, ::testing::ValuesIn(kRemovedRowCases),
                         [](const ::testing::TestParamInfo<RemovedRowCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Thin deltas

TEST_F(DeltaSystemTest, ThinDeltaCarriesOnlyTheChangedEntriesAndTheRemovedPaths) {
  EXPECT_EQ(QueryInteger(thin_, "SELECT count(*) FROM dirs;"), 0);
  EXPECT_EQ(QueryInteger(thin_, "SELECT count(*) FROM links;"), 0);
  EXPECT_EQ(QueryText(thin_, "SELECT group_concat(path, ' ') FROM (SELECT path FROM files ORDER BY path);"),
            "/opt/app/added /opt/app/change.conf");
  EXPECT_EQ(QueryInteger(thin_, "SELECT count(*) FROM removed;"), 9);
  EXPECT_EQ(QueryInteger(thin_, "PRAGMA user_version;"), 2);
  // It names the base's state and the target's, the full database's.
  EXPECT_EQ(QueryText(thin_, "SELECT value FROM package_facts WHERE name = 'produced_state';"),
            QueryText(full_, "SELECT value FROM package_facts WHERE name = 'produced_state';"));
  EXPECT_EQ(QueryText(thin_, "SELECT value FROM package_facts WHERE name = 'needed_state';"),
            QueryText(base_, "SELECT value FROM package_facts WHERE name = 'produced_state';"));
}

TEST_F(DeltaSystemTest, ThinDeltaBringsADeviceAtItsBaseToTheTargetAndARerunConverges) {
  DeviceSandbox first;
  const SandboxResult installed = Installed(first, kBase, base_);
  DeviceSandbox sandbox;
  sandbox.PutChanges(installed);
  std::vector<std::string> expected = TargetSeen();
  expected.push_back(std::string(kInstalledState) + " file 600");
  RunOptions options = Describing(TargetSeen());
  options.afterScript += "stat -c '%n file %a' " + std::string(kInstalledState) + "\n";
  const SandboxResult result = RunTreemend(sandbox, thin_, options);
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Joined(LogTrail(result));
  EXPECT_EQ(result.afterOutput, Joined(expected));
  // Nothing of the merge is written: it stays in treemend's memory.
  EXPECT_TRUE(HasLine(Logged(result, kInfo), "Merged the thin delta with the installed state in memory"))
      << Joined(LogTrail(result));

  // A cut after the installed state was written and before the run's end:
  // the state is already the result's, and the same package converges.
  DeviceSandbox again;
  again.PutChanges(result);
  const SandboxResult rerun = RunTreemend(again, thin_, Describing(TargetSeen()));
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.stdoutText << Joined(LogTrail(rerun));
  EXPECT_EQ(rerun.afterOutput, Joined(TargetSeen()));
  EXPECT_TRUE(HasLine(Logged(rerun, kDebug), "Checked 5 files, 0 required updates. Extra space required was 0"))
      << Joined(Logged(rerun, kDebug));
}

TEST_F(DeltaSystemTest, ThinDeltaTooLargeToMergeInMemoryMergesBesideItAndLeavesNothingThere) {
  // Past the memory limit by its content alone: random bytes do not shrink.
  std::mt19937 random(7);  // NOLINT(cert-msc51-cpp): the same bytes on every run
  std::string big(17u << 20, '\0');
  for (char& byte : big) {
    byte = static_cast<char>(random());
  }
  std::vector<Node> target = kTarget;
  target.push_back(File("/opt/app/big", 0644, big));
  const std::string thin = BuildDatabase(target, {"--base", base_, "--thin", "--xz-preset", "0"});
  ASSERT_NE(thin, "");
  DeviceSandbox first;
  const SandboxResult installed = Installed(first, kBase, base_);
  DeviceSandbox sandbox;
  sandbox.PutChanges(installed);
  std::vector<std::string> expected = TargetSeen();
  expected.push_back(Described(target.back()));
  RunOptions options = Describing(expected);
  options.afterScript += "ls -A /tmp | grep -c treemend-merge || true\n";
  const SandboxResult result = RunTreemend(sandbox, thin, options);
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << Joined(LogTrail(result));
  EXPECT_EQ(result.afterOutput, Joined(expected) + "0\n");
  EXPECT_TRUE(HasLine(Logged(result, kDebug), "Merging in memory stopped: database or disk is full"))
      << Joined(LogTrail(result));
  EXPECT_TRUE(HasLine(Logged(result, kInfo), "Merged the thin delta with the installed state on disk"))
      << Joined(LogTrail(result));
}

TEST_F(DeltaSystemTest, ThinDeltaWhoseRowsDoNotMakeTheStateItNamesChangesNothing) {
  ASSERT_EQ(EditDatabase(thin_, "DELETE FROM files WHERE path = '/opt/app/added';"), "");
  DeviceSandbox first;
  const SandboxResult installed = Installed(first, kBase, base_);
  DeviceSandbox sandbox;
  sandbox.PutChanges(installed);
  const SandboxResult result = RunTreemend(sandbox, thin_, Describing(BaseSeen()));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(HasLine(Logged(result, kErr), "Unable to validate filesystem for repair")) << Joined(LogTrail(result));
  EXPECT_EQ(result.afterOutput, Joined(BaseSeen()));
}

TEST_F(DeltaSystemTest, CheckOfAThinDeltaSaysItCannotTellAlone) {
  DeviceSandbox sandbox;
  StageNodes(sandbox, kBase);
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, thin_, 0644);
  const SandboxResult result = sandbox.Run({kTreemend, "--check", kDatabase}, {});
  ASSERT_EQ(result.sandboxError, "");
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE((result.stdoutText + result.stderrText).find("a thin delta holds only what changed since its base"),
            std::string::npos)
      << result.stdoutText << result.stderrText;
}

struct OffBaseCase {
  const char* name;
  bool installedOther;  // the device ran a full package of another version
  std::string damaged;  // a file of the base changed on the device ("" for none)
  std::string printed;  // the refusal's text after "...of this package: "
};

class ThinOffBaseTest : public DeltaSystemTest, public ::testing::WithParamInterface<OffBaseCase> {};

TEST_P(ThinOffBaseTest, IsRefusedWithNothingChangedAndAFullPackageStillWorks) {
  const OffBaseCase& c = GetParam();
  DeviceSandbox first;
  DeviceSandbox sandbox;
  if (c.installedOther) {
    const std::string other = BuildDatabase(kOther);
    ASSERT_NE(other, "");
    sandbox.PutChanges(Installed(first, kOther, other));
    StageNodes(sandbox, kBase);  // the files as the base has them, the state of the other
  } else {
    StageNodes(sandbox, kBase);
    if (!c.damaged.empty()) {
      sandbox.PutChanges(Installed(first, kBase, base_));
    }
  }
  std::vector<std::string> before = BaseSeen();
  if (!c.damaged.empty()) {
    sandbox.PutFile(c.damaged, "damaged\n");
    std::replace(before.begin(), before.end(), Described(File(c.damaged, 0644, "keep\n")),
                 Described(File(c.damaged, 0644, "damaged\n")));
  }
  const SandboxResult refused = RunTreemend(sandbox, thin_, Describing(before));
  EXPECT_EQ(refused.exitStatus, 1);
  const std::string line = "Device is not at the base version of this package: " + c.printed;
  EXPECT_NE(refused.stdoutText.find(line), std::string::npos) << refused.stdoutText;
  EXPECT_FALSE(HasLine(Logged(refused, kInfo), "Beginning filesystem update"));
  EXPECT_EQ(refused.afterOutput, Joined(before));

  // The full package always works, and the thin one then finds the state
  // it produces.
  DeviceSandbox full;
  full.PutChanges(refused);
  const SandboxResult repaired = RunTreemend(full, full_);
  EXPECT_EQ(repaired.exitStatus, 0) << repaired.stdoutText << Joined(LogTrail(repaired));
  DeviceSandbox thin;
  thin.PutChanges(repaired);
  const SandboxResult taken = RunTreemend(thin, thin_, Describing(DescribedTree(kTarget)));
  EXPECT_EQ(taken.exitStatus, 0) << taken.stdoutText << Joined(LogTrail(taken));
  EXPECT_EQ(taken.afterOutput, Joined(DescribedTree(kTarget)));
}

const OffBaseCase kOffBaseCases[] = {
    {"WithoutInstalledState", false, "", "it keeps no installed state, which a thin delta needs"},
    {"InstalledStateOfAnotherVersion", true, "", "its installed state is "},
    // The state is the base's but a file differs: the whole tree is checked.
    {"AFileDiffersFromTheInstalledState", false, "/opt/app/keep.conf", "1 files differ, first /opt/app/keep.conf"},
};

INSTANTIATE_TEST_SUITE_P(Devices, ThinOffBaseTest, ::testing::ValuesIn(kOffBaseCases),
                         [](const ::testing::TestParamInfo<OffBaseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test
