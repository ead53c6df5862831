// treemend on the device: the repair of a whole tree, faults in single
// entries, and the file of a running program.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// A device that lacks parts of the new tree, has changed files, wrong bits,
// a wrong and missing links: one run brings it to the tree, a second finds
// nothing to do.

TEST_F(TreemendSystemTest, BringsAnOldDeviceToTheTreeAndThenFindsNothingToDo) {
  const std::string database = BuildDatabase(kSampleTree);
  ASSERT_NE(database, "");
  const std::vector<std::string> expected = DescribedTree(kSampleTree);
  RunOptions options;
  options.afterScript = DescribeScript(expected);

  DeviceSandbox sandbox;
  StageNodes(sandbox, kOldDevice);
  SandboxResult first = RunTreemend(sandbox, database, options);

  EXPECT_EQ(first.exitStatus, 0) << first.stdoutText;
  EXPECT_EQ(Logged(first, kInfo), ProgressThatChanged({"8 entries created", "2 files rewritten",
                                                       "2 entries given new permissions", "3 links set"}));
  EXPECT_EQ(Logged(first, kErr), std::vector<std::string>{});
  // 13 directories, 6 files and 3 links; 7 + 5 + 3 of them differ. The
  // estimate: app.conf grows by 8, secret.key (4) and demo.ko (6) are new.
  EXPECT_TRUE(HasLine(Logged(first, kDebug), "Checked 22 files, 15 required updates. Extra space required was 18"))
      << Joined(Logged(first, kDebug));
  EXPECT_EQ(first.afterOutput, Joined(expected));
  EXPECT_TRUE(first.commands.empty());

  // A second run on the repaired device.
  DeviceSandbox again;
  again.PutChanges(first);
  SandboxResult second = RunTreemend(again, database, options);
  EXPECT_EQ(second.exitStatus, 0) << second.stdoutText;
  EXPECT_EQ(Logged(second, kInfo), kProgress);
  EXPECT_EQ(Logged(second, kErr), std::vector<std::string>{});
  EXPECT_TRUE(HasLine(Logged(second, kDebug), "Checked 22 files, 0 required updates. Extra space required was 0"))
      << Joined(Logged(second, kDebug));
  EXPECT_EQ(second.stdoutText, "");
  EXPECT_EQ(second.afterOutput, Joined(expected));
}

// ---------------------------------------------------------------------------
// Faults in single entries: the run goes on with the other entries, leaves
// the faulty one as described, and exits 1 unless everything was repaired.

struct FaultCase {
  const char* name;
  std::string sql;           // edit of the database built from kFaultTree
  std::vector<Node> device;  // staged over a device that already holds kFaultTree
  int exitStatus;
  std::vector<std::string> logged;   // "priority message" lines that must appear in this order
  std::vector<std::string> printed;  // lines that must appear on standard output
  std::vector<std::string> after;    // the device afterwards (Described / Missing / Holds)
};

const FaultCase kFaultCases[] = {
    {"CorruptBlobLeavesTheOldFileWhole",
     "UPDATE files SET file = CAST('plain text where xz data belongs' AS BLOB) WHERE path = '/etc/demo/app.conf';",
     {File("/etc/demo/app.conf", 0644, "mode=slow\n"), Removed("/etc/demo/extra.conf")},
     1,
     {"3 ERROR Code: 7", "7 Failed to write  /etc/demo/app.conf", "3 1 files were not updated",
      "3 Filesystem update incomplete"},
     {"Failed to write /etc/demo/app.conf"},
     {Described(File("/etc/demo/app.conf", 0644, "mode=slow\n")),
      Described(File("/etc/demo/extra.conf", 0644, "extra=1\n")), Holds("/etc/demo", "app.conf extra.conf")}},
    {"UppercaseDigestNeverVerifiesAndIsNotPutInPlace",
     "UPDATE files SET sha1sum = upper(sha1sum) WHERE path = '/etc/demo/extra.conf';",
     {Removed("/etc/demo/extra.conf")},
     1,
     {"3 1 files were not updated", "3 Filesystem update incomplete"},
     {"Failed to verify /etc/demo/extra.conf"},
     {Missing("/etc/demo/extra.conf"), Holds("/etc/demo", "app.conf")}},
    {"FilePermAbove511NeverVerifies",
     "UPDATE files SET perm = 2541, mode = NULL WHERE path = '/usr/lib/libdemo.so.1.2.3';",  // 04755, no mode
     {},
     1,
     {"3 1 file permissions were not updated", "3 Filesystem update incomplete"},
     {"Failed to repair permissions on /usr/lib/libdemo.so.1.2.3"},
     {Described(File("/usr/lib/libdemo.so.1.2.3", 04755, "libdemo 1.2.3\n"))}},
    {"DirectoryPermAbove511NeverVerifies",
     "UPDATE dirs SET perm = 1023, mode = NULL WHERE path = '/etc/demo';",  // 01777, no mode
     {},
     1,
     {"3 1 directory permissions were not updated", "3 Filesystem update incomplete"},
     {"ERROR: Unable to set correct permissions for  /etc/demo"},
     {Described(Dir("/etc/demo", 01777))}},
    {"DirectoryWithoutItsParentIsNotCreated",
     "INSERT INTO dirs (path, perm) VALUES ('/opt/ghost/child', 493);",
     {},
     1,
     {"3 1 directories were not updated", "3 Filesystem update incomplete"},
     {"ERROR: Unable to create /opt/ghost/child"},
     {Missing("/opt/ghost"), Missing("/opt/ghost/child")}},
    {"FileWhereALinkBelongsIsReplacedByTheLink",
     "",
     {File("/usr/lib/libdemo.so", 0644, "not a link\n")},
     0,
     {"6 Updated links within filesystem", "6 Updated system"},
     {},
     {Described(Link("/usr/lib/libdemo.so", "libdemo.so.1.2.3"))}},
    {"FolderWhereALinkBelongsIsLeft",
     "",
     {Removed("/usr/lib/libdemo.so"), Dir("/usr/lib/libdemo.so", 0755),
      File("/usr/lib/libdemo.so/keep", 0644, "kept\n")},
     1,
     {"7 ERROR: Unable to create /usr/lib/libdemo.so", "6 Updated links within filesystem",
      "3 1 links were not updated", "3 Filesystem update incomplete"},
     {},
     {Described(Dir("/usr/lib/libdemo.so", 0755)), Described(File("/usr/lib/libdemo.so/keep", 0644, "kept\n"))}},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public TreemendSystemTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, RepairsTheRestAndReportsTheFault) {
  const FaultCase& c = GetParam();
  const std::string database = BuildDatabase(kFaultTree, kContentPerFile);
  ASSERT_NE(database, "");
  if (!c.sql.empty()) {
    ASSERT_EQ(EditDatabase(database, c.sql), "");
  }
  DeviceSandbox sandbox;
  StageNodes(sandbox, kFaultTree);
  StageNodes(sandbox, c.device);
  RunOptions options;
  options.afterScript = DescribeScript(c.after);
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, c.exitStatus);
  std::vector<std::string> trail = LogTrail(result);
  EXPECT_TRUE(InOrder(trail, c.logged)) << Joined(trail);
  // Every pass ran to its end: the fault stops no pass.
  EXPECT_TRUE(InOrder(Logged(result, kInfo),
                      {"Beginning filesystem update", "Updated directory structure", "Updated new kernel modules",
                       "Updated filesystem", "Updated links within filesystem"}))
      << Joined(trail);
  EXPECT_EQ(HasLine(Logged(result, kInfo), "Updated system"), c.exitStatus == 0) << Joined(trail);
  for (const std::string& line : c.printed) {
    EXPECT_TRUE(HasLine(Lines(result.stdoutText), line)) << line << " not in:\n" << result.stdoutText;
  }
  EXPECT_EQ(result.afterOutput, Joined(c.after));
}

INSTANTIATE_TEST_SUITE_P(Entries, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A program that runs from a file the database replaces.

TEST_F(TreemendSystemTest, ReplacesTheFileOfARunningProgram) {
  const Node daemon = File("/usr/bin/demo-daemon", 0755, "#!/bin/sh\n# demo daemon v2\nexec sleep 600\n");
  const std::string database = BuildDatabase({Dir("/usr", 0755), Dir("/usr/bin", 0755), daemon});
  ASSERT_NE(database, "");

  DeviceSandbox sandbox;
  sandbox.PutHostFile(daemon.path, "/bin/sleep", 0755);
  RunOptions options;
  // Waits (boundedly) until the program runs from the file, not from the
  // shell that starts it.
  options.beforeScript = R"sh(/usr/bin/demo-daemon 600 </dev/null >/dev/null 2>&1 &
pid=$!
echo $pid > /run/demo-daemon.pid
i=0
while [ "$(readlink /proc/$pid/exe)" != /usr/bin/demo-daemon ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
)sh";
  options.afterScript = std::string(kDescribe) + R"sh(pid=$(cat /run/demo-daemon.pid)
kill -0 "$pid" && echo running
readlink "/proc/$pid/exe"
cmp -s "/proc/$pid/exe" /bin/sleep && echo "runs the old file"
describe /usr/bin/demo-daemon
)sh";
  SandboxResult result = RunTreemend(sandbox, database, options);

  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText;
  EXPECT_EQ(Logged(result, kInfo), ProgressThatChanged({"1 files rewritten"}));
  EXPECT_EQ(result.afterOutput,
            "running\n/usr/bin/demo-daemon (deleted)\nruns the old file\n" + Described(daemon) + "\n");
}

}  // namespace
}  // namespace norv::test
