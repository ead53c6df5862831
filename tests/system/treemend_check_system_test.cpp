// treemend on the device: the check mode and the result file.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// treemend --check on the device: it lists what differs and changes nothing,
// to the nanosecond; after the repair it finds everything matching.

// Every entry under the sample tree's folders and the database, with its
// type, bits, owner, size, times, inode, link target and content digest.
constexpr char kSnapshot[] =
    "{ find /etc/demo /usr/bin /usr/lib/libdemo.so.1.2.3 /usr/lib/libdemo.so.1 /usr/lib/libdemo.so /lib/modules "
    "/opt/demo /tmp -xdev -printf '%p %y %m %U:%G %s %T@ %C@ %i %l\\n' 2>/dev/null;"
    " find /etc/demo /usr/bin /lib/modules /tmp -xdev -type f -exec sha1sum {} + 2>/dev/null; } | sort";

TEST_F(TreemendSystemTest, CheckListsTheDifferencesAndChangesNothing) {
  const std::string database = BuildDatabase(kSampleTree);
  ASSERT_NE(database, "");
  const std::vector<std::string> differences = {
      "mode        /etc/demo (0755 expected, 0700 found)",
      "content     /etc/demo/app.conf",
      "missing     /etc/demo/secret.key",
      "mode        /etc/demo/start.sh (0755 expected, 0644 found)",
      "missing     /lib/modules",
      "missing     /lib/modules/6.1.0-demo",
      "missing     /lib/modules/6.1.0-demo/kernel",
      "missing     /lib/modules/6.1.0-demo/kernel/demo.ko",
      "missing     /opt/demo",
      "missing     /opt/demo/app",
      "missing     /opt/demo/nested",
      "missing     /opt/demo/nested/dir",
      "content     /usr/bin/demo-app",
      "missing     /usr/lib/libdemo.so",
      "link target /usr/lib/libdemo.so.1",
  };
  RunOptions options;
  options.beforeScript = std::string(kSnapshot) + " > /run/before.txt\n";
  options.afterScript =
      std::string(kSnapshot) +
      " > /run/after.txt\n"
      "cmp -s /run/before.txt /run/after.txt && echo unchanged || diff /run/before.txt /run/after.txt\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    DeviceSandbox sandbox;
    StageNodes(sandbox, kOldDevice);
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kDatabase, database, 0644);
    std::vector<std::string> argv = {kTreemend, "--check", kDatabase};
    if (json) {
      argv.insert(argv.begin() + 1, "--json");
    }
    SandboxResult result = sandbox.Run(argv, options);
    ASSERT_EQ(result.sandboxError, "");

    EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
    EXPECT_EQ(result.afterOutput, "unchanged\n");
    EXPECT_EQ(LogTrail(result), std::vector<std::string>{});
    EXPECT_TRUE(result.commands.empty());
    std::vector<std::string> tmp = result.tmpEntries;
    std::sort(tmp.begin(), tmp.end());
    EXPECT_EQ(tmp, (std::vector<std::string>{"/tmp/filesystem.db", "/tmp/ramdisk", "/tmp/treemend", "/tmp/wdfeed"}));
    std::string listed = Joined(differences);
    if (json) {
      EXPECT_EQ(JsonQuery(scratch_.Path(), result.stdoutText,
                          "'\\n'.join('%-11s %s' % (e['kind'], e['path']) + (' (%s expected, %s found)' % "
                          "(e['expected_mode'], e['actual_mode']) if 'expected_mode' in e else '') "
                          "for e in d['differences'])"),
                listed);
      EXPECT_EQ(JsonQuery(scratch_.Path(), result.stdoutText,
                          "d['result'], d['entries_checked'], d['updates_required'], d['space']['allowed']"),
                "differs 22 15 True\n");
    } else {
      EXPECT_EQ(result.stdoutText, listed + "22 entries checked: 15 differ\n");
    }
  }

  // After the repair, nothing differs.
  DeviceSandbox old;
  StageNodes(old, kOldDevice);
  SandboxResult repaired = RunTreemend(old, database);
  ASSERT_EQ(repaired.exitStatus, 0) << Joined(LogTrail(repaired));
  DeviceSandbox sandbox;
  sandbox.PutChanges(repaired);
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, database, 0644);
  SandboxResult check = sandbox.Run({kTreemend, "--check", kDatabase}, options);
  ASSERT_EQ(check.sandboxError, "");
  EXPECT_EQ(check.exitStatus, 0) << check.stderrText;
  EXPECT_EQ(check.stdoutText, "22 entries checked: all match\n");
  EXPECT_EQ(check.afterOutput, "unchanged\n");
}

// The result file that the driver asks for through the environment: after a
// complete run and after one whose repair left entries, written whole with
// mode 0600 and nothing left beside it.
TEST_F(TreemendSystemTest, ResultFileTellsWhatTheRepairLeft) {
  const std::string database = BuildDatabase(kFaultTree);
  ASSERT_NE(database, "");
  const struct {
    const char* name;
    std::vector<Node> device;
    int exitStatus;
    std::string facts;                    // stage, complete, exit status, remaining entries
    std::vector<std::string> unrepaired;  // LOG_ERR lines naming an entry
  } cases[] = {
      {"Complete", {Removed("/etc/demo/extra.conf")}, 0, "finished True 0 []\n", {}},
      {"FolderWhereALinkBelongs",
       {Removed("/usr/lib/libdemo.so"), Dir("/usr/lib/libdemo.so", 0755)},
       1,
       "finished False 1 [('type', 'links_to_create', '/usr/lib/libdemo.so')]\n",
       {"3 Unable to repair /usr/lib/libdemo.so: cannot put the link in place: Is a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    StageNodes(sandbox, kFaultTree);
    StageNodes(sandbox, c.device);
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kDatabase, database, 0644);
    RunOptions options;
    options.afterScript =
        "stat -c '%a %u' /tmp/treemend-result.json; ls -A /tmp | tr '\\n' ' '; echo\n"
        "cat /tmp/treemend-result.json\n";
    SandboxResult result =
        sandbox.Run({"/usr/bin/env", "TREEMEND_RESULT_FILE=/tmp/treemend-result.json", kTreemend, kDatabase}, options);
    ASSERT_EQ(result.sandboxError, "");
    EXPECT_EQ(result.exitStatus, c.exitStatus) << Joined(LogTrail(result));
    const std::vector<std::string> lines = Lines(result.afterOutput);
    ASSERT_GE(lines.size(), 3u) << result.afterOutput;
    EXPECT_EQ(lines[0], "600 0");
    EXPECT_EQ(lines[1], "filesystem.db ramdisk treemend treemend-result.json wdfeed ");
    const std::string document = result.afterOutput.substr(lines[0].size() + lines[1].size() + 2);
    EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                        "d['stage'], d['complete'], d['exit_status'], "
                        "[(e['kind'], e['list'], e['path']) for e in d['remaining']]"),
              c.facts);
    std::vector<std::string> unrepaired;
    for (const std::string& line : LogTrail(result)) {
      if (line.rfind("3 Unable to repair ", 0) == 0) {
        unrepaired.push_back(line);
      }
    }
    EXPECT_EQ(unrepaired, c.unrepaired);
  }
}

}  // namespace
}  // namespace norv::test
