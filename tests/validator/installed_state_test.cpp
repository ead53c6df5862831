// The installed state a device keeps after a run: the rows without their
// content, the same state digest as the database it was taken from, only
// root's to read, and after a cut at any moment of its writing the old
// state or the new, never a part of either.
#include "validator/installed_state.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "format/database_schema.h"
#include "format/database_uri.h"
#include "format/sqlite_handles.h"
#include "format/state_digest.h"
#include "tests/support/scratch_test.h"
#include "tests/support/sqlite_query.h"
#include "validator/package_database.h"

namespace norv::upgrader {
namespace {

using test::QueryInteger;

// A package database of files rows (with content), marked or not.
void MakeDatabase(const std::string& path, bool marked, int files, const std::string& tag) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  format::Connection db(raw);
  // The rows go in between BEGIN and COMMIT, so that thousands of inserts do not each commit on
  // their own. The xattrs row is added only to a marked database, the one that also gets
  // kMetadataSchema.
  std::string sql = std::string(format::kSchema) + (marked ? format::kMetadataSchema : "") +
                    (marked ? format::kMarkDatabase : "") + "BEGIN;";
  sql += marked ? "INSERT INTO xattrs VALUES ('/d', 'user.tag', x'" + std::string("6869") + "');" : "";
  // Permissions are stored as plain numbers: 493 is 0755, and the files' 420 is 0644.
  sql += "INSERT INTO dirs (path, perm) VALUES ('/d', 493);";
  for (int i = 0; i < files; ++i) {
    // Each row gets 200 random bytes, so content that was not dropped would show up as a nonzero
    // length. The tag goes into the file names and the link target, which makes databases with
    // different tags differ in their rows.
    sql += "INSERT INTO files (path, perm, sha1sum, size, file) VALUES ('/d/" + tag + std::to_string(i) + "', 420, '" +
           std::string(40, 'a') + "', 3, randomblob(200));";
  }
  sql += "INSERT INTO links (path, target) VALUES ('/d/l', '" + tag + "');COMMIT;";
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
}

std::string DigestOf(const std::string& path) {
  Connection db;
  std::string digest;
  std::string why;
  EXPECT_TRUE(OpenPackageDatabase(path, db));
  EXPECT_TRUE(format::ComputeStateDigest(db.get(), digest, why)) << why;
  return digest;
}

// The source is opened anew and also passed as a URI with immutable=1, which tells SQLite that the
// file cannot change, so it takes no locks and looks for no changes. Nothing may write to the
// source during the call. If opening fails, why keeps its earlier text.
bool Keep(const std::string& source, bool ours, const std::string& state, std::string& why) {
  Connection db;
  return OpenPackageDatabase(source, db) &&
         KeepInstalledState(db.get(), ours, format::DatabaseUri(source, "immutable=1"), state, why);
}

class InstalledStateTest : public test::ScratchTest {};

TEST_F(InstalledStateTest, HoldsTheRowsWithoutContentUnderTheSameDigestForRootAlone) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "plain");
    const std::string source = Path(marked ? "marked.db" : "plain.db");
    const std::string state = Path(std::string("var/") + (marked ? "m" : "p") + "/installed.db");
    // EEXIST is expected in the second round. The folders var/m and var/p are not made here, so
    // Keep has to work without them.
    ASSERT_EQ(::mkdir(Path("var").c_str(), 0755) == 0 || errno == EEXIST, true);
    MakeDatabase(source, marked, 20, "f");
    std::string why;
    ASSERT_TRUE(Keep(source, marked, state, why)) << why;
    struct stat status {};
    ASSERT_EQ(::stat(state.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    std::string digest;
    ASSERT_TRUE(ReadInstalledStateDigest(state, digest, why)) << why;
    // The digests match although the state holds no content, so the digest cannot depend on the
    // file column.
    EXPECT_EQ(digest, DigestOf(source));
    // length(NULL) is NULL, so a row counts here only if its content is empty and not NULL.
    EXPECT_EQ(QueryInteger(state, "SELECT count(*) FROM files WHERE length(file) = 0;"), 20);
    EXPECT_EQ(QueryInteger(state, "SELECT count(*) FROM files;"), 20);
  }
}

TEST_F(InstalledStateTest, NoneIsToldApartFromOneThatCannotBeRead) {
  std::string digest;
  std::string why;
  EXPECT_FALSE(ReadInstalledStateDigest(Path("absent.db"), digest, why));
  EXPECT_NE(why.find("no installed state"), std::string::npos) << why;
  ASSERT_EQ(::symlink(Path("absent.db").c_str(), Path("link.db").c_str()), 0);
  EXPECT_FALSE(ReadInstalledStateDigest(Path("link.db"), digest, why));
  ASSERT_TRUE(test::WriteWholeFile(Path("garbage.db"), std::string(4096, 'x'), 0600));
  EXPECT_FALSE(ReadInstalledStateDigest(Path("garbage.db"), digest, why));
  // The same string went through all three failed reads and must still be empty.
  EXPECT_EQ(digest, "");
}

// Killed at random moments while it rewrites the state again and again,
// the writer leaves one of the two states whole.
TEST_F(InstalledStateTest, ACutLeavesTheOldStateOrTheNewNeverAPart) {
  const std::string first = Path("first.db");
  const std::string second = Path("second.db");
  const std::string state = Path("installed.db");
  MakeDatabase(first, true, 3000, "a");
  MakeDatabase(second, true, 3000, "b");
  const std::string firstDigest = DigestOf(first);
  const std::string secondDigest = DigestOf(second);
  ASSERT_NE(firstDigest, secondDigest);
  std::string why;
  // A whole state must exist before the first cut, or a child killed early could leave nothing to
  // read.
  ASSERT_TRUE(Keep(first, true, state, why)) << why;
  std::mt19937 random(7);  // NOLINT(cert-msc51-cpp): the same cut moments on every run
  for (int cut = 0; cut < 25; ++cut) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until SIGKILL ends it and so never returns into the test runner.
      // Alternating the sources keeps replacing one state with the other.
      for (int i = 0;; ++i) {
        std::string ignored;
        (void)Keep(i % 2 == 0 ? second : first, true, state, ignored);
      }
    }
    // Waits 2000 to 41999 microseconds; a remainder of 500 gives 2500.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child first makes sure that no writer is left when the state is read or the next
    // round forks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string digest;
    ASSERT_TRUE(ReadInstalledStateDigest(state, digest, why)) << "cut " << cut << ": " << why;
    EXPECT_TRUE(digest == firstDigest || digest == secondDigest) << "cut " << cut;
  }
}

}  // namespace
}  // namespace norv::upgrader
