// A database that records owners, the twelve mode bits, extended attributes
// and hard links, read by the validator, which checks only the permission,
// digest and link columns: it brings an empty device to the tree's content,
// bits and links as it does for a database without those records (hard
// links become copies), and a second run finds nothing to do.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox_expect.h"
#include "tests/support/test_files.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

// Returns the first column of the first row, so it serves both count(*) queries and a query for
// one stored value. When the query can't be prepared or yields no row the result is -1, which none
// of the expected values below equals.
int64_t Count(const std::string& database, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Closes the handle on every return path. The statement is finalized before this destructor
  // runs, because sqlite3_close refuses a connection that still has one open.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  const int64_t count =
      statement != nullptr && sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return count;
}

class MetadataDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // chown to another uid needs privileges; a skip here also keeps the test body from running.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "owners and security.* attributes need root";
    }
    ASSERT_TRUE(scratch_.Make(FAULT_WORK_DIR, "metadata-db.")) << std::strerror(errno);
  }
  void TearDown() override { scratch_.Remove(); }

  ScratchFolder scratch_;
};

TEST_F(MetadataDatabase, RepairsAsADatabaseWithoutTheRecordsAndThenFindsNothingToDo) {
  const std::string root = scratch_.Path() + "/tree";
  const std::string a = root + "/opt/meta/shared-a";
  // Parents come first, and the empty suffix makes the tree's root itself.
  for (const char* folder : {"", "/opt", "/opt/meta"}) {
    ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0) << folder;
  }
  ASSERT_EQ(::mkdir((root + "/opt/meta/drop").c_str(), 0700), 0);
  // A separate chmod, because mkdir's mode is cut by the umask: with 022, 01777 would end as
  // 01755.
  ASSERT_EQ(::chmod((root + "/opt/meta/drop").c_str(), 01777), 0);
  ASSERT_TRUE(WriteFile(a, "shared content\n", 0644));
  ASSERT_EQ(::setxattr(a.c_str(), "user.origin", "factory", 7, 0), 0) << std::strerror(errno);
  // All three names now share one inode, so the attribute set once on shared-a is visible through
  // each of them.
  ASSERT_EQ(::link(a.c_str(), (root + "/opt/meta/shared-b").c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), (root + "/opt/meta/shared-c").c_str()), 0);
  ASSERT_TRUE(WriteFile(root + "/opt/meta/state", "state\n", 0640));
  ASSERT_EQ(::chown((root + "/opt/meta/state").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::symlink("state", (root + "/opt/meta/state-link").c_str()), 0);
  // lchown changes the link itself; chown would follow it to state.
  ASSERT_EQ(::lchown((root + "/opt/meta/state-link").c_str(), 1000, 1000), 0);

  // The database and the log lie beside the tree, not in it, so they don't become part of what is
  // packed.
  const std::string database = root + ".db";
  const int status = RunHostProgram({BuiltBinary("fwpack"), "db", root, "-o", database}, root + ".log");
  std::string log;
  (void)ReadFile(root + ".log", log);
  ASSERT_EQ(status, 0) << log;
  // The records are there, so the runs below read a database of that shape.
  EXPECT_EQ(Count(database, "SELECT count(*) FROM hardlinks"), 2);
  // One user.origin for each of the three linked names.
  EXPECT_EQ(Count(database, "SELECT count(*) FROM xattrs"), 3);
  // 416 is 0640 in decimal (6 * 64 + 4 * 8), as SQL has no octal literals.
  EXPECT_EQ(Count(database, "SELECT count(*) FROM files WHERE uid = 1000 AND mode = 416"), 1);
  EXPECT_EQ(Count(database, "SELECT mode FROM dirs WHERE path = '/opt/meta/drop'"), 01777);

  RunOptions options;
  options.afterScript = IndependentCheckScript(kDatabase);
  DeviceSandbox sandbox;
  StageHost(sandbox, kTreemend, BuiltBinary("treemend"));
  sandbox.PutHostFile(kDatabase, database, 0644);
  SandboxResult first = sandbox.Run({kTreemend, kDatabase}, options);
  ASSERT_EQ(first.sandboxError, "");
  EXPECT_EQ(first.exitStatus, 0) << first.stdoutText;
  EXPECT_EQ(first.afterOutput.rfind("MATCH ", 0), 0u) << first.afterOutput;

  DeviceSandbox again;
  // The second device starts from what the first run changed, so any update it still needs is one
  // the first run failed to settle.
  again.PutChanges(first);
  StageHost(again, kTreemend, BuiltBinary("treemend"));
  again.PutHostFile(kDatabase, database, 0644);
  SandboxResult second = again.Run({kTreemend, kDatabase}, options);
  ASSERT_EQ(second.sandboxError, "");
  EXPECT_EQ(second.exitStatus, 0) << second.stdoutText;
  EXPECT_EQ(second.afterOutput.rfind("MATCH ", 0), 0u) << second.afterOutput;
  bool nothingToDo = false;
  for (const std::string& line : Trail(second, "treemend")) {
    // The leading space matters: without it "10 required updates" would match too.
    nothingToDo = nothingToDo || line.find(" 0 required updates") != std::string::npos;
  }
  EXPECT_TRUE(nothingToDo) << ::testing::PrintToString(Trail(second, "treemend"));
}

}  // namespace
}  // namespace norv::test::fault
