// treemend on the device: every way it ends with 1, and what it says.
#include "tests/system/treemend_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// Every way the program ends with 1 before or between passes, and what it
// logs. Nothing is changed unless a pass got as far as changing it.

const std::vector<Node> kExitTree = {
    Dir("/etc", 0755),
    Dir("/etc/demo", 0755),
    File("/etc/demo/app.conf", 0644, "mode=fast\n"),
    Link("/etc/demo/app.link", "app.conf"),
    Dir("/lib", 0755),
    Dir("/lib/modules", 0755),
    Dir("/lib/modules/6.1.0-demo", 0755),
    File("/lib/modules/6.1.0-demo/demo.ko", 0644, "module"),
};

enum class Db { kNone, kFolder, kText, kTree };

struct ExitCase {
  const char* name;
  Db db;
  std::string sql;  // edit of the kExitTree database
  bool corruptPage;
  bool passDatabase;               // false: no argument at all
  std::vector<std::string> log;    // treemend's whole syslog, "priority message"
  std::vector<std::string> after;  // the device afterwards; empty: nothing changed outside /tmp
};

const std::string kBanner = "6 FSUpg: V0.0.1: FS Upgrader started";
const std::string kValidating = "6 Beginning filesystem validation";
const std::string kCannotValidate = "3 Unable to validate filesystem for repair";

const ExitCase kExitCases[] = {
    {"NoArgument", Db::kNone, "", false, false, {kBanner, "3 /tmp/treemend: No filesystem db specified"}, {}},
    {"MissingDatabase", Db::kNone, "", false, true, {kBanner, "3 Unable to find database"}, {}},
    {"DatabaseIsAFolder", Db::kFolder, "", false, true, {kBanner, "3 Unable to find database"}, {}},
    {"NotAnSqliteFile",
     Db::kText,
     "",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: file is not a database"},
     {}},
    {"MissingTable",
     Db::kTree,
     "DROP TABLE links;",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: no such table: links"},
     {}},
    {"CorruptPage",
     Db::kTree,
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
     "INSERT INTO files (path, perm, sha1sum, size, file) "
     "SELECT '/opt/filler/f' || i, 420, printf('%040d', i), 1, zeroblob(64) FROM n;",
     true,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: database disk image is malformed"},
     {}},
    // dirs, files and links must be plain tables: a view or a virtual table
    // can yield rows without end (these would, each row matching the device
    // or cheap to list) or run code of its own. Refused before any row is read.
    {"FilesIsAViewWithoutEnd",
     Db::kTree,
     "DROP TABLE files; CREATE VIEW files AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
     "SELECT '/tmp/treemend' AS path, 493 AS perm, '' AS sha1sum, 0 AS size, x'' AS file FROM n;",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: files is a view, not a table"},
     {}},
    {"DirsIsAViewWithoutEnd",
     Db::kTree,
     "DROP TABLE dirs; CREATE VIEW dirs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
     "SELECT '/tmp' AS path, 511 AS perm FROM n;",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: dirs is a view, not a table"},
     {}},
    {"LinksIsAVirtualTable",
     Db::kTree,
     "DROP TABLE links; CREATE VIRTUAL TABLE links USING fts5(path, target);",
     false,
     true,
     {kBanner, kValidating, kCannotValidate, "7 SQL Error: links is a virtual table, not a plain table"},
     {}},
    // The repair's lookup needs the content column, the validation does not:
    // the directories are made, then the kernel-module pass fails and no file
    // or link is written.
    {"RepairLookupFails",
     Db::kTree,
     "ALTER TABLE files DROP COLUMN file;",
     false,
     true,
     {kBanner, kValidating, "6 Beginning filesystem update", "6 Updated directory structure",
      "7 SQL Error: no such column: files.file", "6 3 entries created"},
     {Described(Dir("/etc/demo", 0755)), Described(Dir("/lib/modules/6.1.0-demo", 0755)),
      Missing("/lib/modules/6.1.0-demo/demo.ko"), Missing("/etc/demo/app.conf"), Missing("/etc/demo/app.link")}},
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatusTest : public TreemendSystemTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatusTest, EndsWithOneAndSaysWhy) {
  const ExitCase& c = GetParam();
  DeviceSandbox sandbox;
  sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
  if (c.db == Db::kFolder) {
    sandbox.PutDirectory(kDatabase);
  } else if (c.db == Db::kText) {
    sandbox.PutFile(kDatabase, std::string(8192, 'x'));
  } else if (c.db == Db::kTree) {
    const std::string database = BuildDatabase(kExitTree, kContentPerFile);
    ASSERT_NE(database, "");
    ASSERT_EQ(EditDatabase(database, c.sql), "");
    if (c.corruptPage) {
      ASSERT_TRUE(CorruptLastFilesLeaf(database));
    }
    sandbox.PutHostFile(kDatabase, database, 0644);
  }
  std::vector<std::string> argv = {kTreemend};
  if (c.passDatabase) {
    argv.push_back(kDatabase);
  }
  RunOptions options;
  options.afterScript = DescribeScript(c.after);
  options.timeoutMs = 30000;  // a run that never ends fails instead
  SandboxResult result = sandbox.Run(argv, options);
  ASSERT_EQ(result.sandboxError, "");

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogTrail(result), c.log);
  if (c.after.empty()) {
    EXPECT_TRUE(result.changes.empty()) << result.changes.size() << " changes, first " << result.changes[0].path;
  } else {
    EXPECT_EQ(result.afterOutput, Joined(c.after));
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, ExitStatusTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test
