// Both programs under valgrind's memcheck, in a complete and in a failing
// upgrade of the small device: no invalid access, no lost memory, and no
// descriptor open at exit but the three standard ones. fwpilot runs under
// valgrind with its children (the shell, treemend) outside it; treemend
// runs under valgrind directly on the device, as fwpilot would start it.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenes/sample_trees.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr char kValgrindLog[] = "/run/sandbox/valgrind.log";
constexpr int kValgrindError = 99;

const std::vector<std::string> kMemcheck = {
    "/usr/bin/valgrind",
    "--tool=memcheck",
    "--leak-check=full",
    "--errors-for-leak-kinds=definite,indirect",
    "--error-exitcode=99",
    "--track-fds=yes",
    "--trace-children=no",
    "--vgdb=no",
    std::string("--log-file=") + kValgrindLog,
};

struct ValgrindCase {
  const char* name;
  bool driver;              // fwpilot with a package; otherwise treemend on the database
  const char* databaseSql;  // edits the small scene's database; nullptr keeps it
  int exitStatus;           // the program's own
  const char* logged;       // "tag priority message" that must be in the syslog
};

void PrintTo(const ValgrindCase& c, std::ostream* os) { *os << c.name; }

const ValgrindCase kValgrindCases[] = {
    {"DriverCompleteUpgrade", true, nullptr, 1, "treemend 6 Updated system"},
    {"DriverValidatorFails", true, "UPDATE files SET sha1sum = upper(sha1sum) WHERE path LIKE '%/app.conf';", 1,
     "fwpilot 3 Filesystem validator failed with status 1"},
    {"ValidatorCompleteRepair", false, nullptr, 0, "treemend 6 Updated system"},
    {"ValidatorRepairIncomplete", false,
     "UPDATE files SET file = CAST('not xz' AS BLOB) WHERE path LIKE '%/blob.bin';"
     "UPDATE files SET sha1sum = upper(sha1sum) WHERE path LIKE '%/app.conf';",
     1, "treemend 3 Filesystem update incomplete"},
    {"ValidatorValidationFails", false, "DROP TABLE links;", 1, "treemend 3 Unable to validate filesystem for repair"},
};

// The descriptors valgrind found open at exit besides the standard three
// ("Open file descriptor 3: ...", "Open AF_UNIX socket 4: ..."), split into
// those the program was given at its start ("<inherited from parent>":
// whatever the test runner passes down) and those it opened itself; and
// whether valgrind printed that summary at all.
struct OpenDescriptors {
  std::set<int> inherited;
  std::set<int> own;
  bool summarized = false;
};

OpenDescriptors OpenAtExit(const std::string& log) {
  OpenDescriptors open;
  open.summarized = log.find("FILE DESCRIPTORS: ") != std::string::npos;
  static const std::regex kOpen(R"(== Open [^\n]*?(\d+):[^\n]*\n==\d+==\s+(\S[^\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kOpen); it != std::sregex_iterator(); ++it) {
    const int fd = std::stoi((*it)[1]);
    ((*it)[2] == "<inherited from parent>" ? open.inherited : open.own).insert(fd);
  }
  return open;
}

class UnderValgrind : public ::testing::TestWithParam<ValgrindCase> {};

TEST_P(UnderValgrind, NoInvalidAccessNoLeakNoDescriptorLeftOpen) {
  const ValgrindCase& c = GetParam();
  const SmallScene& scene = TheSmallScene();
  ASSERT_EQ(scene.why, "");
  std::string database = scene.database;
  std::string why;
  if (c.databaseSql != nullptr) {
    database = std::string(FAULT_WORK_DIR) + "/small/valgrind-" + c.name + ".db";
    std::string original;
    ASSERT_TRUE(ReadWholeFile(scene.database, original) && WriteWholeFile(database, original));
    ASSERT_TRUE(RunSql(database, c.databaseSql, why)) << why;
  }

  DeviceSandbox sandbox;
  StageTree(sandbox, scene.device);
  std::vector<std::string> argv = kMemcheck;
  if (c.driver) {
    std::string package = scene.package;
    if (c.databaseSql != nullptr) {
      package = database + ".pkg";
      ASSERT_TRUE(
          PackFiles({scene.kernel, scene.dtb, BuiltBinary("treemend"), DeviceSqliteLibrary(), database}, package, why))
          << why;
    }
    StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutHostFile(kUpload, package, 0644);
    argv.insert(argv.end(), {kFwpilot, "/tmp/wdfeed"});
  } else {
    StageHost(sandbox, kTreemend, BuiltBinary("treemend"));
    sandbox.PutHostFile(kDatabase, database, 0644);
    argv.insert(argv.end(), {kTreemend, kDatabase});
  }
  RunOptions options;
  options.timeoutMs = 300000;
  const SandboxResult result = sandbox.Run(argv, options);

  std::string log;
  ASSERT_TRUE(ReadWholeFile(result.outDir + "/box/valgrind.log", log)) << "valgrind wrote no log:\n"
                                                                       << result.stderrText;
  EXPECT_NE(result.exitStatus, kValgrindError) << log;
  EXPECT_EQ(result.exitStatus, c.exitStatus) << result.stdoutText;
  EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
  EXPECT_EQ(log.find("definitely lost: "), log.find("definitely lost: 0 bytes")) << log;
  EXPECT_EQ(log.find("indirectly lost: "), log.find("indirectly lost: 0 bytes")) << log;
  const OpenDescriptors open = OpenAtExit(log);
  EXPECT_TRUE(open.summarized) << log;
  EXPECT_EQ(open.own, std::set<int>{}) << "descriptors the program opened and left open:\n" << log;
  EXPECT_EQ(open.inherited.count(0) + open.inherited.count(1) + open.inherited.count(2), 0u)
      << "the standard descriptors are counted apart (\"(3 std)\")";

  std::istringstream wanted(c.logged);
  std::string tag;
  int priority = -1;
  std::string message;
  wanted >> tag >> priority;
  std::getline(wanted >> std::ws, message);
  EXPECT_TRUE(Logged(result, tag, priority, message)) << Text(Trail(result, tag));
}

INSTANTIATE_TEST_SUITE_P(Memcheck, UnderValgrind, ::testing::ValuesIn(kValgrindCases),
                         [](const ::testing::TestParamInfo<ValgrindCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test::fault
