// The state digest: one identity for the content-free rows of a package
// database, whatever their order or the content's encoding, changed by any
// value a validator reads, and fixed by a known answer so the encoding
// cannot drift.
#include "format/state_digest.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/database_schema.h"
#include "format/sqlite_handles.h"

namespace norv::format {
namespace {

// An empty regular file's row at path, owned by root, 0644.
std::string EmptyFileRow(const std::string& path) {
  return "INSERT INTO files (path, perm, sha1sum, size, file, uid, gid, mode) VALUES ('" + path +
         "', 420, 'da39a3ee5e6b4b0d3255bfef95601890afd80709', 0, x'fd377a585a00', 0, 0, 420)";
}

// The rows of a tiny marked tree, one statement per row so that a test can
// add them in any order.
const std::vector<std::string> kRows = {
    "INSERT INTO dirs (path, perm, uid, gid, mode) VALUES ('/etc', 493, 0, 0, 493)",
    "INSERT INTO dirs (path, perm, uid, gid, mode) VALUES ('/tmp', 511, 0, 0, 1023)",
    EmptyFileRow("/etc/a"),
    EmptyFileRow("/etc/b"),
    "INSERT INTO links (path, target, uid, gid) VALUES ('/etc/l', 'a', 0, 0)",
    "INSERT INTO xattrs (path, name, value) VALUES ('/etc/a', 'user.x', x'01')",
    "INSERT INTO hardlinks (path, file) VALUES ('/etc/b', '/etc/a')",
};

class StateDigestTest : public ::testing::Test {
 protected:
  // A new database with the schema fwpack writes, marked or not, and rows
  // in the given order.
  Connection Make(bool marked, const std::vector<std::string>& rows) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    Connection db(raw);
    Exec(db.get(), kSchema);
    Exec(db.get(), kMetadataSchema);
    if (marked) {
      Exec(db.get(), kMarkDatabase);
    }
    for (const std::string& row : rows) {
      Exec(db.get(), row);
    }
    return db;
  }

  static void Exec(sqlite3* db, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  }

  static std::string Digest(sqlite3* db) {
    std::string hex;
    std::string error;
    EXPECT_TRUE(ComputeStateDigest(db, hex, error)) << error;
    return hex;
  }
};

// Computed by hand from the encoding docs/database.md gives, by a separate
// script: a change to the encoding must change this value and the page.
TEST_F(StateDigestTest, KnownAnswerForATinyMarkedTree) {
  const Connection db = Make(true, kRows);
  EXPECT_EQ(Digest(db.get()), "aae90ce98d353819564e1a37752fc41d2a151fab984e111626c0caa73111a7a2");
  const Connection unmarked = Make(false, kRows);
  EXPECT_EQ(Digest(unmarked.get()), "f8bd0403eb4b5e5d00dbdef2d97329d446235fb2ca089e7dd3f4ef9b3439f7b2");
}

TEST_F(StateDigestTest, RowOrderDoesNotCount) {
  const std::vector<std::string> reversed(kRows.rbegin(), kRows.rend());
  const Connection forward = Make(true, kRows);
  const Connection backward = Make(true, reversed);
  EXPECT_EQ(Digest(forward.get()), Digest(backward.get()));
}

// Every value a validator reads changes the digest, and each change gives a
// digest of its own; the content and the tables no validator reads do not.
TEST_F(StateDigestTest, EveryContentFreeValueCountsAndNothingElse) {
  struct Case {
    const char* name;
    const char* change;
    bool counts;
  };
  const Case cases[] = {
      {"dir perm", "UPDATE dirs SET perm = 448 WHERE path = '/etc'", true},
      {"dir uid", "UPDATE dirs SET uid = 1 WHERE path = '/etc'", true},
      {"dir gid", "UPDATE dirs SET gid = 1 WHERE path = '/etc'", true},
      {"dir mode", "UPDATE dirs SET mode = 1517 WHERE path = '/etc'", true},
      {"dir path", "UPDATE dirs SET path = '/etc2' WHERE path = '/etc'", true},
      {"file perm", "UPDATE files SET perm = 384 WHERE path = '/etc/a'", true},
      {"file sha1sum", "UPDATE files SET sha1sum = 'aa' || substr(sha1sum, 3) WHERE path = '/etc/a'", true},
      {"file size", "UPDATE files SET size = 1 WHERE path = '/etc/a'", true},
      {"file uid", "UPDATE files SET uid = 2 WHERE path = '/etc/a'", true},
      {"file gid", "UPDATE files SET gid = 2 WHERE path = '/etc/a'", true},
      {"file mode", "UPDATE files SET mode = 2468 WHERE path = '/etc/a'", true},
      {"link target", "UPDATE links SET target = 'b'", true},
      {"link target empty", "UPDATE links SET target = ''", true},
      {"dir uid NULL, not 0", "UPDATE dirs SET uid = NULL WHERE path = '/etc'", true},
      {"link uid", "UPDATE links SET uid = 3", true},
      {"link gid", "UPDATE links SET gid = 3", true},
      {"perm as text", "UPDATE files SET perm = 'rw-r--r--' WHERE path = '/etc/a'", true},
      {"an xattr value", "UPDATE xattrs SET value = x'02'", true},
      {"an xattr empty", "UPDATE xattrs SET value = x''", true},
      {"an xattr name", "UPDATE xattrs SET name = 'user.y'", true},
      {"an xattr more", "INSERT INTO xattrs (path, name, value) VALUES ('/etc', 'user.x', x'01')", true},
      {"a hard link gone", "DELETE FROM hardlinks", true},
      {"a hard link other", "UPDATE hardlinks SET path = '/etc/a', file = '/etc/b'", true},
      {"a row more", "INSERT INTO links (path, target, uid, gid) VALUES ('/etc/m', 'a', 0, 0)", true},
      {"content", "UPDATE files SET file = x'fd377a585a0000000000'", false},
      {"content empty (a delta's)", "UPDATE files SET file = x''", false},
      {"the package's facts",
       "CREATE TABLE package_facts (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
       "INSERT INTO package_facts VALUES ('compatible', 'board-a')",
       false},
      {"a delta's base", "CREATE TABLE delta_base (sha256 TEXT NOT NULL); INSERT INTO delta_base VALUES ('00')", false},
      {"a table of its own", "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')", false},
  };
  const Connection base = Make(true, kRows);
  const std::string unchanged = Digest(base.get());
  std::vector<std::string> seen = {unchanged};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Connection db = Make(true, kRows);
    Exec(db.get(), c.change);
    const std::string digest = Digest(db.get());
    if (!c.counts) {
      EXPECT_EQ(digest, unchanged);
      continue;
    }
    for (const std::string& other : seen) {
      EXPECT_NE(digest, other);
    }
    seen.push_back(digest);
  }
}

// Without the mark, the records a validator then ignores do not count
// either: owners, modes, attributes and hard links.
TEST_F(StateDigestTest, AnUnmarkedDatabaseCountsOnlyTheColumnsEveryValidatorReads) {
  const Connection plain = Make(false, kRows);
  const std::string digest = Digest(plain.get());
  for (const char* change : {"UPDATE files SET uid = 5", "UPDATE dirs SET mode = 0", "DELETE FROM xattrs",
                             "DELETE FROM hardlinks", "DROP TABLE xattrs; CREATE VIEW xattrs AS SELECT 1"}) {
    SCOPED_TRACE(change);
    const Connection db = Make(false, kRows);
    Exec(db.get(), change);
    EXPECT_EQ(Digest(db.get()), digest);
  }
  const Connection db = Make(false, kRows);
  Exec(db.get(), "UPDATE files SET perm = 384 WHERE path = '/etc/a'");
  EXPECT_NE(Digest(db.get()), digest);
}

TEST_F(StateDigestTest, ATableThatIsNoPlainTableIsRefused) {
  const char* const cases[] = {
      "DROP TABLE links",
      "DROP TABLE links; CREATE VIEW links AS SELECT 'p' AS path, 't' AS target",
      "DROP TABLE hardlinks; CREATE VIEW hardlinks AS SELECT 'p' AS path, 'f' AS file",
  };
  for (const char* change : cases) {
    SCOPED_TRACE(change);
    const Connection db = Make(true, kRows);
    Exec(db.get(), change);
    std::string hex = "untouched";
    std::string error;
    EXPECT_FALSE(ComputeStateDigest(db.get(), hex, error));
    EXPECT_EQ(hex, "untouched");
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace norv::format
