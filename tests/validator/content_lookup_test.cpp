// The repair reads a file's content through a blob handle, in pieces, on
// the immutable connection the device opens; tables without rowids, and
// values no handle opens, are read whole as before.
#include "validator/content_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "tests/validator/validator_fixture.h"
#include "validator/package_database.h"

namespace norv::upgrader::test {
namespace {

class ContentLookupTest : public ValidatorFixture {
 protected:
  // Closes the fixture's database and opens it as treemend does.
  void Reopen() {
    // The fixture's own connection goes first, leaving device_ as the one that reads the file. The
    // rows must be complete by then.
    db.Close();
    ASSERT_TRUE(OpenPackageDatabase(db.Path(), device_));
  }

  // Validates and writes the files; true when every file was written.
  bool Repair() {
    Validator validator(device_.get(), false);
    // It starts as false, so an ASSERT that leaves the lambda early makes Repair report failure.
    // RepairFiles returning true is not enough, since single files may still have failed; Complete
    // tells.
    bool complete = false;
    CaptureStdoutOf([&] {
      ASSERT_TRUE(validator.ValidateFiles());
      ASSERT_TRUE(validator.RepairFiles());
      complete = validator.Complete();
    });
    return complete;
  }

  // The tests that rebuild the database in a loop reset this at the end of each round, before the
  // file beneath it is unlinked.
  Connection device_;
  LogCapture log;
};

TEST_F(ContentLookupTest, ContentIsReadInPiecesNotLoadedWhole) {
  const std::string large = Pattern(size_t{12} << 20, 5);  // stored as a blob of about the same size
  db.AddFile(P("large"), 420, large);
  Reopen();
  sqlite3_int64 used = 0;
  sqlite3_int64 highest = 0;
  // The last argument, 1, resets the high-water mark to the present use, so the value read after
  // the repair covers the repair alone and not the building of the database.
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 1), SQLITE_OK);
  ASSERT_TRUE(Repair());
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  // With its statistics switched off SQLite reports 0, and the comparison below would then pass
  // without proving anything.
  ASSERT_GT(highest, 0) << "SQLite keeps no memory statistics";
  // 4 MiB leaves room for the page cache and statements, yet is a third of the 12 MiB blob.
  EXPECT_LT(highest, sqlite3_int64{4} << 20) << "SQLite held the blob whole";
  // Comparing inside EXPECT_TRUE keeps a failure from printing 12 MiB of content twice.
  EXPECT_TRUE(FileContent(P("large")) == large);
}

TEST_F(ContentLookupTest, EveryKindOfFilesTableIsRepaired) {
  static const struct {
    const char* name;
    const char* schema;
  } cases[] = {
      {"rowid table", nullptr},
      {"WITHOUT ROWID",
       "CREATE TABLE files (path TEXT PRIMARY KEY, perm INTEGER, sha1sum TEXT, size INTEGER,"
       " file BLOB) WITHOUT ROWID;"},
      {"a column named rowid",
       "CREATE TABLE files (rowid TEXT, path TEXT UNIQUE, perm INTEGER, sha1sum TEXT,"
       " size INTEGER, file BLOB);"},
      {"an integer primary key",
       "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE, perm INTEGER,"
       " sha1sum TEXT, size INTEGER, file BLOB);"},
  };
  const std::string small = "small\n";
  // The size follows the piece size, so the large file takes several reads while the small one
  // fits in a single piece.
  const std::string large = Pattern(3 * BlobSource::kPieceSize + 17, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db.Path().c_str());
    ::unlink(P("small").c_str());
    ::unlink(P("large").c_str());
    TestDb built(db.Path());
    if (c.schema != nullptr) {
      // A null schema keeps the table TestDb created; the other cases replace it before any row is
      // added.
      built.Exec("DROP TABLE files;");
      built.Exec(c.schema);
    }
    built.AddFile(P("small"), 420, small);
    built.AddFile(P("large"), 420, large);
    built.Close();
    ASSERT_TRUE(OpenPackageDatabase(db.Path(), device_));
    // An INTEGER PRIMARY KEY is an alias of the rowid, so that table counts as having one. A
    // column named rowid hides the built-in one, and its text could not address a blob handle.
    EXPECT_EQ(TableHasRowid(device_.get(), "files"),
              c.schema == nullptr || std::string(c.name) == "an integer primary key");
    EXPECT_TRUE(Repair());
    EXPECT_EQ(FileContent(P("small")), small);
    EXPECT_TRUE(FileContent(P("large")) == large);
    device_.reset();
  }
}

// The codes match those the writer gives for such bytes: 10 for an empty blob, as with NULL and
// x'', and 7 for data that is not xz, as with the digits of the number.
TEST_F(ContentLookupTest, ValuesNoHandleOpensAreReadWholeAndFailAsBefore) {
  static const struct {
    const char* name;
    const char* value;
    int code;
  } cases[] = {
      {"NULL", "NULL", 10},
      {"an empty blob", "x''", 10},
      {"a number", "123456789012", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    ::unlink(db.Path().c_str());
    TestDb built(db.Path());
    built.AddFile(P("f"), 420, "new\n");
    // The value is pasted in as an SQL literal so that it keeps its storage class. The checksum
    // from AddFile stays, so the file on disk still counts as needing repair.
    built.Exec(std::string("UPDATE files SET file = ") + c.value + ";");
    built.Close();
    WriteFile(P("f"), "the old file", 0644);
    ASSERT_TRUE(OpenPackageDatabase(db.Path(), device_));
    EXPECT_FALSE(Repair());
    EXPECT_EQ(FileContent(P("f")), "the old file");
    EXPECT_TRUE(log.Contains(LOG_ERR, "ERROR Code: " + std::to_string(c.code) + "\n"));
    device_.reset();
  }
}

}  // namespace
}  // namespace norv::upgrader::test
