// treemend on the device: why a run stopped and what it changed, for a
// program to read, and its progress while it runs.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

constexpr char kResultFile[] = "/tmp/treemend-result.json";

// Runs treemend with the result file asked for through the environment and
// returns the document ("" when none was written).
std::string RunForResult(DeviceSandbox& sandbox, const std::string& database, RunOptions options, SandboxResult& result,
                         const std::vector<std::string>& extraEnvironment = {}) {
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, database, 0644);
  options.afterScript += std::string("cat ") + kResultFile + " 2>/dev/null\n";
  std::vector<std::string> argv = {"/usr/bin/env", std::string("TREEMEND_RESULT_FILE=") + kResultFile};
  argv.insert(argv.end(), extraEnvironment.begin(), extraEnvironment.end());
  argv.push_back(kTreemend);
  argv.push_back(kDatabase);
  result = sandbox.Run(argv, options);
  EXPECT_EQ(result.sandboxError, "");
  return result.afterOutput;
}

// Every document treemend writes parses as JSON and fits its page's schema.
void ExpectSchema(const std::string& folder, const std::string& page, const std::string& document) {
  const std::string file = folder + "/schema-checked.json";
  ASSERT_TRUE(WriteWholeFile(file, document, 0644));
  const ProgramRun run = RunProgram(
      {"/usr/bin/python3", FW_SOURCE_DIR "/tests/tools/check_json_schema.py", FW_SOURCE_DIR "/docs/" + page, file},
      folder);
  EXPECT_EQ(run.status, 0) << run.out << run.err << document;
}

TEST_F(TreemendSystemTest, ResultFileGivesEachStopItsCodeAndFacts) {
  const std::string needed(64, 'b');
  const struct {
    const char* name;
    std::vector<Node> tree;
    std::string sql;           // edit of the database built from tree
    std::vector<Node> device;  // staged over a device that holds the tree
    uint64_t rootSize;
    bool treeOnDevice;  // the tree is staged first (not when it would not fit)
    std::string facts;  // stage, exit status, error code, error detail, needed state
  } cases[] = {
      {"DeltaOffItsBase",
       kFaultTree,
       "UPDATE files SET file = x'' WHERE path IN ('/etc/demo/extra.conf', '/etc/demo/app.conf');"
       " INSERT INTO package_facts (name, value) VALUES ('needed_state', '" +
           needed + "');",
       {Removed("/etc/demo/extra.conf"), File("/etc/demo/app.conf", 0644, "mode=slow\n")},
       64u << 20,
       true,
       "validation 1 not-at-base {'files': 2, 'first': '/etc/demo/app.conf'} " + needed + "\n"},
      {"UnusableDatabase",
       kFaultTree,
       "DROP TABLE links;",
       {},
       64u << 20,
       true,
       "validation 1 database-unusable {'reason': 'no such table: links'} None\n"},
      {"NoRoom",
       {Dir("/opt", 0755), Dir("/opt/space", 0755), File(kBlobPath, 0644, std::string(2u << 20, 'n'))},
       "",
       {},
       kSmallRoot,
       false,
       ""},  // the numbers are compared with the log's below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = BuildDatabase(c.tree, kContentPerFile);
    ASSERT_NE(database, "");
    if (!c.sql.empty()) {
      ASSERT_EQ(EditDatabase(database, c.sql), "");
    }
    DeviceSandbox sandbox;
    if (c.treeOnDevice) {
      StageNodes(sandbox, c.tree);
    }
    StageNodes(sandbox, c.device);
    RunOptions options;
    options.rootSizeBytes = c.rootSize;
    SandboxResult result;
    const std::string document = RunForResult(sandbox, database, options, result);
    EXPECT_EQ(result.exitStatus, 1) << Joined(LogTrail(result));
    ExpectSchema(scratch_.Path(), "treemend-result-schema.md", document);
    if (!c.facts.empty()) {
      EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                          "d['stage'], d['exit_status'], d['error_code'], d['error_detail'], d['needed_state']"),
                c.facts);
      continue;
    }
    unsigned long long freeBytes = 0;
    unsigned long long required = 0;
    ASSERT_TRUE(ReadRefusal(result, freeBytes, required));
    EXPECT_EQ(required, 2u << 20);
    EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                        "d['stage'], d['error_code'], d['error_detail']['free'], d['error_detail']['required'], "
                        "d['space']['free'], d['space']['allowed']"),
              "space no-space " + std::to_string(freeBytes) + " " + std::to_string(required) + " " +
                  std::to_string(freeBytes) + " False\n");
  }
}

// The check says what the repair run would do with a delta off its base,
// from the same decision.
TEST_F(TreemendSystemTest, CheckOfADeltaOffItsBaseSaysSo) {
  const std::string database = BuildDatabase(kFaultTree, kContentPerFile);
  ASSERT_NE(database, "");
  ASSERT_EQ(EditDatabase(database, "UPDATE files SET file = x'' WHERE path = '/etc/demo/extra.conf';"), "");
  const std::string produced = QueryText(database, "SELECT value FROM package_facts WHERE name = 'produced_state';");
  ASSERT_EQ(produced.size(), 64u);
  for (const bool atBase : {true, false}) {
    SCOPED_TRACE(atBase ? "at its base" : "off its base");
    for (const bool json : {false, true}) {
      DeviceSandbox sandbox;
      StageNodes(sandbox, kFaultTree);
      if (!atBase) {
        StageNodes(sandbox, {Removed("/etc/demo/extra.conf")});
      } else {
        StageNodes(sandbox, {File("/etc/demo/app.conf", 0644, "mode=slow\n")});
      }
      sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
      sandbox.PutHostFile(kDatabase, database, 0644);
      std::vector<std::string> argv = {kTreemend, "--check", kDatabase};
      if (json) {
        argv.insert(argv.begin() + 1, "--json");
      }
      SandboxResult result = sandbox.Run(argv, {});
      ASSERT_EQ(result.sandboxError, "");
      EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
      if (!json) {
        EXPECT_EQ(Lines(result.stdoutText).back(),
                  atBase ? "8 entries checked: 1 differ"
                         : "8 entries checked: 1 differ; Device is not at the base version of this package: 1 "
                           "files differ, first /etc/demo/extra.conf")
            << result.stdoutText;
        continue;
      }
      ExpectSchema(scratch_.Path(), "treemend-check-schema.md", result.stdoutText);
      EXPECT_EQ(JsonQuery(scratch_.Path(), result.stdoutText,
                          "d['result'], d['exit_status'], d['not_at_base'], d['produced_state'], d['needed_state']"),
                atBase ? "differs 1 None " + produced + " None\n"
                       : "not-at-base 1 {'files': 1, 'first': '/etc/demo/extra.conf'} " + produced + " None\n");
    }
  }
}

// A package names the product it is for; a device names its own in
// /etc/fwpilot/compatible. treemend refuses a mismatch before it changes
// anything: a device without the file takes any package, a package without
// a product only such a device.
TEST_F(TreemendSystemTest, ProductIsCheckedBeforeAnyChange) {
  const std::string plain = BuildDatabase(kFaultTree, kContentPerFile);
  ASSERT_NE(plain, "");
  const std::string forA = BuildDatabase(kFaultTree, kContentPerFile);
  ASSERT_NE(forA, "");
  ASSERT_EQ(EditDatabase(forA, "INSERT INTO package_facts (name, value) VALUES ('compatible', 'board-a');"), "");
  const struct {
    const char* name;
    const std::string* database;
    const char* device;  // the file's content; nullptr: no file
    std::string facts;   // exit status, error code, detail's products, error is its reason; extra.conf
  } cases[] = {
      {"NeitherNames", &plain, nullptr, "0 None None None\nexists\n"},
      {"OnlyThePackageNames", &forA, nullptr, "0 None None None\nexists\n"},
      {"BothTheSame", &forA, "board-a\n", "0 None None None\nexists\n"},
      {"OnlyTheDeviceNames", &plain, "board-a\n", "1 incompatible ('board-a', None) True\nmissing\n"},
      {"Different", &forA, "board-b", "1 incompatible ('board-b', 'board-a') True\nmissing\n"},
      {"DeviceFileInvalid", &forA, "board a\n", "1 incompatible (None, 'board-a') True\nmissing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    StageNodes(sandbox, kFaultTree);
    StageNodes(sandbox, {Removed("/etc/demo/extra.conf")});
    if (c.device != nullptr) {
      sandbox.PutFile("/etc/fwpilot/compatible", c.device, 0644);
    }
    RunOptions options;
    options.afterScript = "test -e /etc/demo/extra.conf && echo exists || echo missing\n";
    SandboxResult result;
    const std::string after = RunForResult(sandbox, *c.database, options, result);
    const std::string state = after.substr(0, after.find('\n') + 1);
    const std::string document = after.substr(state.size());
    ExpectSchema(scratch_.Path(), "treemend-result-schema.md", document);
    EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                        "d['exit_status'], d['error_code'], (d['error_detail']['device_product'], "
                        "d['error_detail']['package_product']) if d['error_detail'] else None, "
                        "d['error_detail'] and 'Package refused: ' + d['error_detail']['reason'] == d['error']") +
                  state,
              c.facts);
    EXPECT_EQ(result.exitStatus, c.facts[0] - '0');
    if (result.exitStatus != 0) {
      EXPECT_FALSE(HasLine(Logged(result, kInfo), "Beginning filesystem validation"));
      EXPECT_EQ(Logged(result, kErr).size(), 1u) << Joined(LogTrail(result));
    }
  }
}

// What a run changed, by kind, is what changed on the device: the paths the
// result file names are exactly those whose type, bits, owner, inode, link
// target or content differ between snapshots taken before and after.
TEST_F(TreemendSystemTest, ChangedEntriesAreWhatChangedOnTheDevice) {
  const std::string database = BuildDatabase(kSampleTree);
  ASSERT_NE(database, "");
  constexpr char kState[] =
      "{ find /etc/demo /usr/bin /usr/lib/libdemo.so.1.2.3 /usr/lib/libdemo.so.1 /usr/lib/libdemo.so /lib/modules "
      "/opt/demo -xdev -printf '%p %y %m %U:%G %i %l\\n' 2>/dev/null; "
      "find /etc/demo /usr/bin /usr/lib/libdemo.so.1.2.3 /lib/modules -xdev -type f -exec sha1sum {} + 2>/dev/null "
      "| awk '{print $2, $1}'; } | sort";
  DeviceSandbox sandbox;
  StageNodes(sandbox, kOldDevice);
  RunOptions options;
  options.beforeScript = std::string(kState) + " > /run/before.txt\n";
  options.afterScript = std::string(kState) +
                        " > /run/after.txt\n"
                        // The paths whose lines differ, once each, sorted; then the document.
                        "diff /run/before.txt /run/after.txt | sed -n 's/^[<>] \\([^ ]*\\) .*/\\1/p' | sort -u "
                        "| tr '\\n' ' '; echo\n";
  SandboxResult result;
  const std::string after = RunForResult(sandbox, database, options, result);
  ASSERT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  const std::string diffed = after.substr(0, after.find('\n'));
  const std::string document = after.substr(diffed.size() + 1);
  ExpectSchema(scratch_.Path(), "treemend-result-schema.md", document);
  EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                      "' '.join(sorted(p for k in d['changed'].values() for p in k['paths'])) + ' '"),
            diffed + "\n");
  EXPECT_EQ(JsonQuery(scratch_.Path(), document,
                      "[(k, v['count'], v['paths']) for k, v in d['changed'].items() if v['count']]"),
            "[('created', 8, ['/lib/modules', '/lib/modules/6.1.0-demo', '/lib/modules/6.1.0-demo/kernel', "
            "'/opt/demo', '/opt/demo/nested', '/opt/demo/nested/dir', '/etc/demo/secret.key', "
            "'/lib/modules/6.1.0-demo/kernel/demo.ko']), "
            "('rewritten', 2, ['/etc/demo/app.conf', '/usr/bin/demo-app']), "
            "('bits', 2, ['/etc/demo', '/etc/demo/start.sh']), "
            "('link', 3, ['/opt/demo/app', '/usr/lib/libdemo.so', '/usr/lib/libdemo.so.1'])]\n");
}

// The progress lines a reader gets on the descriptor it passed: one JSON
// object a line, the stages in order, counts that never fall, the last
// line final with everything done.
TEST_F(TreemendSystemTest, ProgressLinesFollowTheRun) {
  std::vector<Node> tree = {Dir("/opt", 0755), Dir("/opt/many", 0755)};
  for (int i = 0; i < 3000; ++i) {
    tree.push_back(File("/opt/many/f" + std::to_string(i), 0644, "file " + std::to_string(i) + "\n"));
  }
  const std::string database = BuildDatabase(tree);
  ASSERT_NE(database, "");
  DeviceSandbox sandbox;
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  sandbox.PutHostFile(kDatabase, database, 0644);
  RunOptions options;
  options.afterScript = "cat /run/progress.txt\n";
  options.timeoutMs = 60000;
  // A pipe read by a process of its own, as the driver reads it.
  SandboxResult result =
      sandbox.Run({"/bin/sh", "-c",
                   "TREEMEND_PROGRESS_FD=3 /tmp/treemend /tmp/filesystem.db 3>&1 >/dev/null | cat > /run/progress.txt"},
                  options);
  ASSERT_EQ(result.sandboxError, "");
  EXPECT_EQ(result.exitStatus, 0) << Joined(LogTrail(result));
  const std::string lines = result.afterOutput;
  std::string asArray = "[";
  for (const std::string& line : Lines(lines)) {
    asArray += (asArray.size() > 1 ? "," : "") + line;
  }
  asArray += "]";
  const std::string order = "['database', 'validation', 'space', 'repair', 'finished']";
  EXPECT_EQ(
      JsonQuery(scratch_.Path(), asArray,
                "sorted(set(e['stage'] for e in d), key=" + order +
                    ".index) == "
                    "[e['stage'] for i, e in enumerate(d) if i == 0 or d[i - 1]['stage'] != e['stage']], "
                    "[e['stage'] for i, e in enumerate(d) if i == 0 or d[i - 1]['stage'] != e['stage']], "
                    "all(a['entries_done'] <= b['entries_done'] and a['bytes_done'] <= b['bytes_done'] "
                    "for a, b in zip(d, d[1:])), "
                    "[e['final'] for e in d].count(True), d[-1]['final'], "
                    "d[-1]['entries_done'], d[-1]['entries_total'], d[-1]['bytes_done'] == d[-1]['bytes_total'] > 0"),
      "True ['database', 'validation', 'space', 'repair', 'finished'] True 1 True 3001 3001 True\n")
      << lines;
  for (const std::string& line : Lines(lines)) {
    ExpectSchema(scratch_.Path(), "treemend-progress.md", line);
  }
}

}  // namespace
}  // namespace norv::test
