// treemend in the device sandbox on databases that no run could carry out
// as written: a path beneath a link the same database makes, a path the
// system cannot hold. Each is run twice on one device, as on two boots: both
// runs fail and the device is left exactly as it was. Paths at exactly the
// limits are repaired, and a second run finds nothing. A row in the device's
// own records is refused alone: the rest is repaired, the record is never
// touched, and the run does not end complete.
#include <limits.h>
#include <syslog.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/long_paths.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/scratch_test.h"
#include "tests/validator/test_support.h"

namespace norv::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using upgrader::test::TestDb;

constexpr char kTreemend[] = "/tmp/treemend";
constexpr char kDatabase[] = "/tmp/filesystem.db";
constexpr char kSecondRun[] = "--- second run";

// What is on the device beyond /tmp after the runs: paths, as the sandbox
// reports the changes of its upper layer.
std::vector<std::string> ChangedOutsideTmp(const SandboxResult& result) {
  std::vector<std::string> paths;
  for (const DeviceChange& change : result.changes) {
    if (change.path != "/tmp" && change.path.rfind("/tmp/", 0) != 0) {
      paths.push_back(change.path);
    }
  }
  return paths;
}

class HostileDatabaseSystemTest : public ::testing::Test {
 protected:
  // treemend on the database that rows write, then once more on the same
  // device (its status and output after kSecondRun in afterOutput), then the
  // shell text afterwards.
  SandboxResult RunTwice(DeviceSandbox& sandbox, const std::function<void(TestDb&)>& rows,
                         const std::string& options = "", const std::string& afterwards = "") {
    {
      TestDb db(host_ / "filesystem.db");
      rows(db);
    }
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kDatabase, host_ / "filesystem.db", 0644);
    RunOptions run;
    run.afterScript = std::string("echo '") + kSecondRun + "'\n" + kTreemend + " " + options + " " + kDatabase +
                      " 2>&1; echo \"status $?\"\n" + afterwards;
    std::vector<std::string> argv = {kTreemend};
    if (!options.empty()) {
      argv.push_back(options);
    }
    argv.push_back(kDatabase);
    return sandbox.Run(argv, run);
  }

  static std::string SecondRun(const SandboxResult& result) {
    const size_t at = result.afterOutput.find(kSecondRun);
    return at == std::string::npos ? std::string() : result.afterOutput.substr(at + sizeof kSecondRun);
  }

  Scratch host_{"hostile-db-"};
};

struct Refused {
  const char* name;  // the test name
  std::function<void(TestDb&)> rows;
  const char* reason;  // part of the refusal line
};

// Each also lists a directory and a file that a run would make, to show
// that nothing at all is repaired.
void UsableRows(TestDb& db) {
  db.AddDir("/opt/new", 0755);
  db.AddFile("/opt/new/app.conf", 0644, "setting=1\n");
}

const Refused kRefused[] = {
    {"FileBeneathALink",
     [](TestDb& db) {
       UsableRows(db);
       db.AddLink("/opt/a", "/etc");
       db.AddFile("/opt/a/planted", 0644, "planted\n");
     },
     "files row /opt/a/planted: the path lies beneath /opt/a, which the links table makes a link"},
    {"FolderAndFileTwoLevelsBeneathALink",
     [](TestDb& db) {
       UsableRows(db);
       db.AddLink("/opt/a", "/etc");
       db.AddDir("/opt/a/cron.d", 0755);
       db.AddFile("/opt/a/cron.d/job", 0644, "* * * * * root /bin/true\n");
     },
     "dirs row /opt/a/cron.d: the path lies beneath /opt/a"},
    {"LinkBeneathALink",
     [](TestDb& db) {
       UsableRows(db);
       db.AddLink("/opt/a", "/etc");
       db.AddLink("/opt/a/profile.d", "/opt/new");
     },
     "links row /opt/a/profile.d: the path lies beneath /opt/a"},
    {"PathOfPathMaxBytes",
     [](TestDb& db) {
       UsableRows(db);
       std::vector<std::string> folders;
       const std::string path = PathOfLength("/opt/new", PATH_MAX, folders);
       for (const std::string& folder : folders) {
         db.AddDir(folder, 0755);
       }
       db.AddFile(path, 0644, "deep\n");
     },
     "the path is 4096 bytes long, and at most 4095 fit"},
    {"ComponentOfNameMaxPlusOneBytes",
     [](TestDb& db) {
       UsableRows(db);
       db.AddFile("/opt/new/" + std::string(NAME_MAX + 1, 'n'), 0644, "long\n");
     },
     "the path has a component of 256 bytes, and at most 255 fit"},
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class RefusedDatabaseSystemTest : public HostileDatabaseSystemTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedDatabaseSystemTest, BothRunsFailAndTheDeviceIsLeftAsItWas) {
  DeviceSandbox sandbox;
  const SandboxResult result = RunTwice(sandbox, GetParam().rows);
  EXPECT_EQ(result.exitStatus, 1) << result.stdoutText;
  EXPECT_THAT(result.stdoutText, HasSubstr("Refusing the database: "));
  EXPECT_THAT(result.stdoutText, HasSubstr(GetParam().reason));
  bool logged = false;
  for (const SyslogLine& line : result.syslog) {
    logged = logged || (line.priority == LOG_ERR && line.message.find(GetParam().reason) != std::string::npos);
  }
  EXPECT_TRUE(logged);
  const std::string second = SecondRun(result);
  EXPECT_THAT(second, HasSubstr(GetParam().reason));
  EXPECT_THAT(second, HasSubstr("status 1\n"));
  EXPECT_THAT(ChangedOutsideTmp(result), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Databases, RefusedDatabaseSystemTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST_F(HostileDatabaseSystemTest, CheckCallsARefusedDatabaseUnusable) {
  DeviceSandbox sandbox;
  const SandboxResult result = RunTwice(sandbox, kRefused[0].rows, "--check");
  EXPECT_EQ(result.exitStatus, 2) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_THAT(result.stderrText, HasSubstr(kRefused[0].reason));
  EXPECT_THAT(ChangedOutsideTmp(result), IsEmpty());
}

// The longest path and the longest component the system holds are repaired
// like any other, and stay repaired. (The sandbox cannot copy out a path of
// 4095 bytes, so the device itself reads it back, one folder at a time, and
// the deep tree is removed before the run's changes are collected.)
TEST_F(HostileDatabaseSystemTest, PathsAtExactlyTheLimitsAreRepaired) {
  std::vector<std::string> folders;
  const std::string longest = PathOfLength("/opt/deep", PATH_MAX - 1, folders);
  const std::string longName = "/opt/deep/" + std::string(NAME_MAX, 'n');
  // The deep file, read on the device: its bits and its content.
  std::string walk = "cd /opt/deep";
  size_t from = std::string("/opt/deep/").size();
  for (size_t slash = longest.find('/', from); slash != std::string::npos; slash = longest.find('/', from)) {
    walk += " && cd " + longest.substr(from, slash - from);
    from = slash + 1;
  }
  walk += " && stat -c %a " + longest.substr(from) + " && cat " + longest.substr(from) + "\ncd /\n";
  DeviceSandbox sandbox;
  const SandboxResult result = RunTwice(
      sandbox,
      [&](TestDb& db) {
        db.AddDir("/opt/deep", 0755);
        for (const std::string& folder : folders) {
          db.AddDir(folder, 0755);
        }
        db.AddFile(longest, 0640, "deep\n");
        db.AddFile(longName, 0600, "long\n");
        db.AddLink("/opt/deep/far", std::string(PATH_MAX - 1, 't'));
      },
      "", walk + "rm -rf " + folders.front() + "\n");
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText;
  EXPECT_EQ(SecondRun(result), "status 0\n640\ndeep\n");
  EXPECT_EQ(FileContent(result.ChangedCopy(longName)), "long\n");
  ASSERT_NE(result.FindChange("/opt/deep/far"), nullptr);
  EXPECT_EQ(result.FindChange("/opt/deep/far")->linkTarget, std::string(PATH_MAX - 1, 't'));
}

TEST_F(HostileDatabaseSystemTest, RowsInTheDeviceRecordsAreRefusedAndTheRestRepaired) {
  DeviceSandbox sandbox;
  sandbox.PutDirectory("/var/lib/fwpilot", 0700);
  sandbox.PutFile("/var/lib/fwpilot/version", "2.4.0\n", 0600);
  const SandboxResult result = RunTwice(sandbox, [](TestDb& db) {
    UsableRows(db);
    db.AddDir("/var/lib/fwpilot", 0777);
    db.AddFile("/var/lib/fwpilot/version", 0644, "0.0.1\n");
    db.AddFile("/var/lib/fwpilot/last-run.json", 0644, "{}\n");
  });
  EXPECT_EQ(result.exitStatus, 1) << result.stdoutText;
  EXPECT_EQ(FileContent(result.ChangedCopy("/opt/new/app.conf")), "setting=1\n");
  // The records as the device had them: the same bits, the same bytes,
  // nothing added.
  ASSERT_NE(result.FindChange("/var/lib/fwpilot"), nullptr);
  EXPECT_EQ(result.FindChange("/var/lib/fwpilot")->mode, 0700u);
  ASSERT_NE(result.FindChange("/var/lib/fwpilot/version"), nullptr);
  EXPECT_EQ(result.FindChange("/var/lib/fwpilot/version")->mode, 0600u);
  EXPECT_EQ(FileContent(result.ChangedCopy("/var/lib/fwpilot/version")), "2.4.0\n");
  EXPECT_EQ(result.FindChange("/var/lib/fwpilot/last-run.json"), nullptr);

  const char* kWhy = ": the device keeps its own records there, which no database may change";
  for (const char* path : {"/var/lib/fwpilot", "/var/lib/fwpilot/version", "/var/lib/fwpilot/last-run.json"}) {
    EXPECT_THAT(result.stdoutText, HasSubstr(std::string("Refusing ") + path + kWhy + "\n"));
    EXPECT_THAT(result.SyslogMessages("treemend"), Contains(std::string("Unable to repair ") + path + kWhy));
  }
  EXPECT_THAT(result.SyslogMessages("treemend"), Contains("Filesystem update incomplete"));
  // The next run repairs nothing more and still does not end complete.
  EXPECT_THAT(SecondRun(result), HasSubstr("status 1\n"));
}

TEST_F(HostileDatabaseSystemTest, CheckListsRowsInTheDeviceRecordsAsRefused) {
  DeviceSandbox sandbox;
  sandbox.PutFile("/var/lib/fwpilot/version", "2.4.0\n", 0600);
  const SandboxResult result = RunTwice(
      sandbox, [](TestDb& db) { db.AddFile("/var/lib/fwpilot/version", 0644, "2.4.0\n"); }, "--check");
  EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "refused /var/lib/fwpilot/version\n1 entries checked: 1 differ\n");
}

}  // namespace
}  // namespace norv::test
