#include "validator/treemend_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "format/database_schema.h"
#include "tests/support/hot_journal.h"
#include "tests/validator/test_support.h"
#include "validator/product_file.h"

namespace norv::upgrader::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// Twelve bytes long; rows written by hand below repeat that 12 as their size.
const std::string kContent = "new content\n";

// The program entry, run in-process on a database whose paths lie in a
// temporary tree. Free space is measured on the machine's "/", which is only
// read.
class TreemendMainTest : public ::testing::Test {
 protected:
  // Gives the full path, which goes both into the database rows and to the file helpers, so that a
  // row and the file on disk refer to the same entry.
  std::string P(const std::string& name) const { return scratch / name; }

  // Rows must be added before this call, as the fixture's connection is gone afterwards.
  int Run() {
    // The program opens the file on its own, so the test's connection is given up first. A test
    // that has already closed it can still call Run.
    db.Close();
    ::testing::internal::CaptureStdout();
    int status = TreemendMain({"/tmp/treemend", scratch / "filesystem.db"});
    stdoutText = ::testing::internal::GetCapturedStdout();
    return status;
  }

  UmaskGuard mask{022};
  Scratch scratch;
  TestDb db{scratch / "filesystem.db"};
  LogCapture log;
  std::string stdoutText;
};

// Compared as a whole and in order. The kernel module line belongs to it even when the database
// lists no modules.
const std::vector<std::string> kInfoOfACompleteRun = {
    "FSUpg: V0.0.1: FS Upgrader started\n", "Beginning filesystem validation\n",
    "Beginning filesystem update\n",        "Updated directory structure\n",
    "Updated new kernel modules\n",         "Updated filesystem\n",
    "Updated links within filesystem\n",    "Updated system\n",
};

// The LOG_INFO lines of a complete run that made changes: the summary of
// each kind of change stands before the last line.
std::vector<std::string> CompleteRunThatChanged(const std::vector<std::string>& changes) {
  std::vector<std::string> lines = kInfoOfACompleteRun;
  lines.insert(lines.end() - 1, changes.begin(), changes.end());
  return lines;
}

// The error line starts with the first argument, so the program path given here has to come back
// in it.
TEST_F(TreemendMainTest, WithoutArgumentNamesTheProgram) {
  EXPECT_EQ(TreemendMain({"/tmp/treemend"}), 1);
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                       LogLine{LOG_ERR, "/tmp/treemend: No filesystem db specified\n"}));
}

TEST_F(TreemendMainTest, DatabaseMustBeARegularFile) {
  MakeFolder(P("folder"));
  for (const std::string& path : {P("folder"), P("missing")}) {
    SCOPED_TRACE(path);
    log.Clear();
    EXPECT_EQ(TreemendMain({"treemend", path, "ignored"}), 1);
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                         LogLine{LOG_ERR, "Unable to find database\n"}));
  }
}

TEST_F(TreemendMainTest, FileThatIsNotADatabaseFailsValidation) {
  // SQLite looks at the header only when it first reads, so the failure shows up after validation
  // has begun.
  WriteFile(P("garbage.db"), std::string(4096, 'g'));
  EXPECT_EQ(TreemendMain({"treemend", P("garbage.db")}), 1);
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                       LogLine{LOG_INFO, "Beginning filesystem validation\n"},
                                       LogLine{LOG_ERR, "Unable to validate filesystem for repair\n"},
                                       LogLine{LOG_DEBUG, "SQL Error: file is not a database\n"}));
}

TEST_F(TreemendMainTest, CorruptPageFailsValidation) {
  db.Exec("BEGIN;");
  for (int i = 0; i < 300; ++i) {
    db.AddDir(P("dir" + std::to_string(1000 + i) + std::string(60, 'x')), 493);
  }
  db.Exec("COMMIT;");
  db.Close();
  CorruptTablePageHolding(scratch / "filesystem.db", "dir1150");
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(log.Contains(LOG_ERR, "Unable to validate filesystem for repair\n"));
  EXPECT_TRUE(log.Contains(LOG_DEBUG, "SQL Error: database disk image is malformed\n"));
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("filesystem.db"));  // nothing was repaired
}

TEST_F(TreemendMainTest, MatchingTreeSucceedsWithEveryStageLogged) {
  MakeFolder(P("etc"), 0755);
  WriteFile(P("etc/f"), kContent, 0644);
  MakeSymlink("f", P("etc/l"));
  db.AddDir(P("etc"), 493);
  db.AddFile(P("etc/f"), 420, kContent);
  db.AddLink(P("etc/l"), "f");

  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(log.Messages(LOG_INFO), ElementsAreArray(kInfoOfACompleteRun));
  EXPECT_THAT(log.Messages(LOG_ERR), IsEmpty());
  EXPECT_THAT(log.Messages(LOG_DEBUG),
              ElementsAre("Checked 3 files, 0 required updates. Extra space required was 0\n"));
  EXPECT_EQ(stdoutText, "");
}

TEST_F(TreemendMainTest, RepairedTreeSucceeds) {
  db.AddDir(P("etc"), 0750);
  db.AddFile(P("etc/f"), 0775, kContent);
  db.AddLink(P("etc/l"), "f");

  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(log.Messages(LOG_INFO),
              ElementsAreArray(CompleteRunThatChanged({"2 entries created\n", "1 links set\n"})));
  EXPECT_THAT(log.Messages(LOG_ERR), IsEmpty());
  EXPECT_EQ(PermissionsOf(P("etc")), 0750u);
  EXPECT_EQ(PermissionsOf(P("etc/f")), 0775u);
  EXPECT_EQ(FileContent(P("etc/f")), kContent);
  EXPECT_EQ(LinkTargetOf(P("etc/l")), "f");
}

TEST_F(TreemendMainTest, EntriesThatCannotBeRepairedFailTheRun) {
  std::string upper = Sha1Hex(kContent);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const struct {
    const char* name;
    std::function<void(TestDb&, const Scratch&)> rows;
    std::string reportLine;
    std::string unrepaired;  // the entry below the tree, ": ", why
    bool constraints = true;
  } cases[] = {
      {"uppercase digest",
       [&](TestDb& rows, const Scratch& tree) { rows.AddFileRow(tree / "f", 420, upper, 12, Xz(kContent)); },
       "1 files were not updated\n", "f: the new content could not be verified and prepared"},
      {"perm above 511", [](TestDb& rows, const Scratch& tree) { rows.AddDir(tree / "d", 01755); },
       "1 directories were not updated\n", "d: the directory was made, but its permissions could not be set"},
      {"link path is a folder",
       [](TestDb& rows, const Scratch& tree) {
         MakeFolder(tree / "l");
         rows.AddLink(tree / "l", "t");
       },
       "1 links were not updated\n", "l: cannot put the link in place: Is a directory"},
      {"null target", [](TestDb& rows, const Scratch& tree) { rows.AddLink(tree / "l", std::nullopt); },
       "1 links were not updated\n", "l: cannot put the link in place: No such file or directory"},
      {"null path", [](TestDb& rows, const Scratch&) { rows.AddFileRow(std::nullopt, 420, "", 0, Xz("")); },
       "1 files were not updated\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db", c.constraints);
      c.rows(rows, tree);
    }
    log.Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"treemend", tree / "filesystem.db"}), 1);
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> errors = log.Messages(LOG_ERR);
    // The entry is named once at LOG_ERR before the specified lines.
    const std::string unrepaired = c.unrepaired.empty() ? ": its content could not be replaced" : tree / c.unrepaired;
    EXPECT_THAT(errors,
                ElementsAre("Unable to repair " + unrepaired + "\n", c.reportLine, "Filesystem update incomplete\n"));
    EXPECT_THAT(log.Messages(LOG_INFO), Not(Contains("Updated system\n")));
    EXPECT_EQ(log.Lines().back(), (LogLine{LOG_ERR, "Filesystem update incomplete\n"}));
  }
}

TEST_F(TreemendMainTest, UpdateThatDoesNotFitIsRefusedBeforeAnyRepair) {
  db.AddDir(P("d"), 493);
  db.AddFileRow(P("huge"), 420, Sha1Hex(""), 4294967295, Xz(""));
  // Its one old byte stands beside the new content: more than any free count.
  WriteFile(P("old"), "x");
  db.AddFile(P("old"), 420, kContent);
  EXPECT_EQ(Run(), 1);
  std::vector<std::string> errors = log.Messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Not enough free space to update file system\n");
  // 4294967295 of growth and 1 byte of old copy, summed without wrapping.
  EXPECT_THAT(errors[1], MatchesRegex("Space Free: [0-9]+\n Space Required: 4294967296\n"));
  EXPECT_THAT(log.Messages(LOG_INFO),
              ElementsAre("FSUpg: V0.0.1: FS Upgrader started\n", "Beginning filesystem validation\n"));
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("filesystem.db", "old"));
  EXPECT_EQ(FileContent(P("old")), "x");
}

// A file whose content blob is empty beside one whose content is good. In
// a database without fwpack's mark it is a file whose content cannot be
// decoded: it alone fails, the other is written and the run ends with 1.
// In a marked one it is a delta's file that the device should hold already:
// the device is not at the package's base, and nothing is changed.
TEST_F(TreemendMainTest, EmptyContentFailsOnlyItsFileUnlessTheDatabaseIsMarked) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "without the mark");
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db");
      if (marked) {
        rows.AddMetadataSchema();
      }
      rows.AddFile(tree / "good", 420, kContent);
      rows.AddFileRow(tree / "empty", 420, Sha1Hex(kContent), 12, std::string());
    }
    log.Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"/tmp/treemend", tree / "filesystem.db"}), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string baseLine =
        "Device is not at the base version of this package: 1 files differ, first " + tree / "empty";
    if (marked) {
      EXPECT_THAT(log.Messages(LOG_ERR), ElementsAre(baseLine + "\n"));
      EXPECT_THAT(ListFolder(tree.Path()), ElementsAre("filesystem.db"));
      continue;
    }
    EXPECT_EQ(FileContent(tree / "good"), kContent);
    EXPECT_THAT(ListFolder(tree.Path()), ElementsAre("filesystem.db", "good"));
    EXPECT_THAT(out, ::testing::HasSubstr("Failed to write " + tree / "empty" + "\n"));
    EXPECT_THAT(out, Not(::testing::HasSubstr("base version")));
    EXPECT_THAT(log.Messages(LOG_ERR), Contains("ERROR Code: 10\n"));
    EXPECT_THAT(log.Messages(LOG_ERR), Not(Contains(baseLine + "\n")));
    EXPECT_THAT(log.Messages(LOG_INFO), Contains("Updated filesystem\n"));
    EXPECT_EQ(log.Lines().back(), (LogLine{LOG_ERR, "Filesystem update incomplete\n"}));
  }
}

// fwpack's records (owners, the twelve mode bits, attributes, hard links, a
// delta's base) in a database without its mark: the columns and tables are
// ignored, whatever their names, and the run repairs by the basic columns.
TEST_F(TreemendMainTest, RecordsOfADatabaseWithoutTheMarkAreIgnored) {
  MakeFolder(P("d"), 0755);
  WriteFile(P("d/tool"), kContent, 0755);
  db.AddDir(P("d"), 0755);
  db.AddFile(P("d/tool"), 0755, kContent);
  db.AddFile(P("d/copy"), 0755, kContent);
  db.Exec(format::kMetadataSchema);
  db.Exec(format::kDeltaSchema);
  db.Exec(
      "UPDATE dirs SET uid = 4242, gid = 4242, mode = 01755; UPDATE files SET uid = 4242, gid = 4242, mode = 04755;"
      " INSERT INTO hardlinks (path, file) VALUES ('" +
      P("d/copy") + "', '" + P("d/tool") +
      "');"
      " INSERT INTO xattrs (path, name, value) VALUES ('" +
      P("d/tool") +
      "', 'user.x', 'y');"
      " INSERT INTO delta_base (sha256) VALUES ('" +
      std::string(64, '0') +
      "');"
      // Even a view of one of those names is never read.
      " DROP TABLE xattrs; CREATE VIEW xattrs AS SELECT path, 'user.x' AS name, 'y' AS value FROM files;");
  struct stat before {};
  ASSERT_EQ(::stat(P("d/tool").c_str(), &before), 0);

  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(log.Messages(LOG_INFO), ElementsAreArray(CompleteRunThatChanged({"1 entries created\n"})));
  EXPECT_THAT(log.Messages(LOG_ERR), IsEmpty());
  for (const char* name : {"d", "d/tool", "d/copy"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat(P(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_nlink, 1u);  // not made a hard link of the other
    }
    EXPECT_EQ(::getxattr(P(name).c_str(), "user.x", nullptr, 0), -1);
  }
  EXPECT_EQ(FileContent(P("d/copy")), kContent);
}

// A marked database of a format version this treemend does not read is
// refused before anything is looked at.
TEST_F(TreemendMainTest, MarkedDatabaseOfAnotherVersionIsRefused) {
  for (const int version : {0, 3}) {
    SCOPED_TRACE(version);
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db");
      rows.AddMetadataSchema();
      rows.AddDir(tree / "d", 0755);
      rows.Exec("PRAGMA user_version = " + std::to_string(version) + ";");
    }
    log.Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"/tmp/treemend", tree / "filesystem.db"}), 1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                         LogLine{LOG_INFO, "Beginning filesystem validation\n"},
                                         LogLine{LOG_ERR, "Unable to validate filesystem for repair\n"},
                                         LogLine{LOG_DEBUG, "SQL Error: the database is of format version " +
                                                                std::to_string(version) +
                                                                "; this treemend reads versions 1 to 2\n"}));
    EXPECT_THAT(ListFolder(tree.Path()), ElementsAre("filesystem.db"));
  }
}

// The device's product comes from the file the test gave, never the
// machine's: a marked database for another product is refused before any
// change, one for this product (or a device that names none) repaired.
TEST_F(TreemendMainTest, ProductIsReadFromTheFileGiven) {
  const std::string kept = DeviceProductFile();
  EXPECT_NE(kept, FWUP_COMPATIBLE_FILE);
  const struct {
    const char* name;
    const char* device;  // the file's content; nullptr: no file
    int status;
  } cases[] = {
      {"no file", nullptr, 0},
      {"same product", "board-a\n", 0},
      {"another product", "board-b\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db");
      rows.AddMetadataSchema();
      rows.Exec(format::kFactsSchema);
      rows.Exec("INSERT INTO package_facts (name, value) VALUES ('compatible', 'board-a');");
      rows.AddDir(tree / "made", 0755);
    }
    if (c.device != nullptr) {
      WriteFile(tree / "compatible", c.device, 0644);
    }
    SetDeviceProductFile(tree / "compatible");
    log.Clear();
    ::testing::internal::CaptureStdout();
    const int status = TreemendMain({"/tmp/treemend", tree / "filesystem.db"});
    (void)::testing::internal::GetCapturedStdout();
    SetDeviceProductFile(kept);
    EXPECT_EQ(status, c.status);
    struct stat st {};
    EXPECT_EQ(::stat((tree / "made").c_str(), &st) == 0, c.status == 0);
    if (c.status != 0) {
      EXPECT_THAT(log.Messages(LOG_ERR),
                  ElementsAre("Package refused: not compatible: built for board-a, this device is board-b\n"));
    }
  }
}

// A rollback journal beside the database, left (or planted) so that SQLite
// would replay it: the database is read as the verified file says, and
// neither it nor the journal is changed.
TEST_F(TreemendMainTest, JournalBesideTheDatabaseIsNeverReplayed) {
  db.AddDir(P("etc"), 493);
  db.AddFile(P("etc/f"), 420, kContent);
  db.Close();
  MakeFolder(P("attacker"));
  {
    TestDb attacker(P("attacker/filesystem.db"));
    attacker.AddDir(P("etc"), 493);
    attacker.AddFile(P("etc/f"), 420, "replaced by the attacker\n");
    attacker.AddFile(P("etc/rootsh"), 04755, "#!/bin/sh\nexec /bin/sh\n");
  }
  std::string journal;
  std::string why;
  ASSERT_TRUE(norv::test::MakeHotJournal(P("attacker/filesystem.db"), journal, why)) << why;
  ASSERT_EQ(::rename(journal.c_str(), P("filesystem.db-journal").c_str()), 0);
  const std::string database = Sha1Hex(FileContent(P("filesystem.db")));
  const std::string planted = Sha1Hex(FileContent(P("filesystem.db-journal")));

  EXPECT_EQ(Run(), 0) << stdoutText;
  EXPECT_EQ(FileContent(P("etc/f")), kContent);
  EXPECT_THAT(ListFolder(P("etc")), ElementsAre("f"));
  EXPECT_EQ(Sha1Hex(FileContent(P("filesystem.db"))), database);
  EXPECT_EQ(Sha1Hex(FileContent(P("filesystem.db-journal"))), planted);
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("attacker", "etc", "filesystem.db", "filesystem.db-journal"));
}

// Characters that mean something in a URI are part of the file name.
TEST_F(TreemendMainTest, DatabasePathIsTakenLiterally) {
  const std::string folder = P("odd ?#%41&mode=rwc [\xc3\xa9]");
  MakeFolder(folder);
  MakeFolder(P("odd "));  // what the path would be cut to at the "?"
  {
    TestDb odd(folder + "/filesystem.db");
    odd.AddDir(P("made"), 493);
  }
  EXPECT_EQ(TreemendMain({"treemend", folder + "/filesystem.db"}), 0);
  EXPECT_THAT(log.Messages(LOG_INFO), ElementsAreArray(CompleteRunThatChanged({"1 entries created\n"})));
  EXPECT_EQ(PermissionsOf(P("made")), 0755u);
  EXPECT_THAT(ListFolder(folder), ElementsAre("filesystem.db"));
}

// dirs, files and links must be plain tables: a view or a virtual table can
// yield rows for ever or run code of its own. Refused before any row is read.
TEST_F(TreemendMainTest, TablesThatAreNotPlainTablesAreRefused) {
  // Endless rows that each match the device, so that reading them costs
  // time only.
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";
  WriteFile(P("same"), kContent, 0644);
  const struct {
    const char* name;
    std::string sql;
    std::string error;
  } cases[] = {
      {"files is a view without end",
       "DROP TABLE files; CREATE VIEW files AS " + endless + "SELECT '" + P("same") + "' AS path, 420 AS perm, '" +
           Sha1Hex(kContent) + "' AS sha1sum, 12 AS size, x'' AS file FROM n;",
       "files is a view, not a table"},
      {"dirs is a view without end",
       "DROP TABLE dirs; CREATE VIEW dirs AS " + endless + "SELECT '/' AS path, 493 AS perm FROM n;",
       "dirs is a view, not a table"},
      {"links is a view of a table",
       "ALTER TABLE links RENAME TO real_links; CREATE VIEW links AS SELECT path, target FROM real_links;",
       "links is a view, not a table"},
      {"links is a virtual table", "DROP TABLE links; CREATE VIRTUAL TABLE links USING fts5(path, target);",
       "links is a virtual table, not a plain table"},
      {"files is missing", "DROP TABLE files;", "no such table: files"},
      {"names differ only in case", "DROP TABLE dirs; CREATE TABLE DIRS (path TEXT, perm INTEGER);", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db");
      rows.AddDir(tree / "d", 493);
      rows.Exec(c.sql);
    }
    log.Clear();
    ::testing::internal::CaptureStdout();
    const int status = TreemendMain({"treemend", tree / "filesystem.db"});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      EXPECT_EQ(status, 0);
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                         LogLine{LOG_INFO, "Beginning filesystem validation\n"},
                                         LogLine{LOG_ERR, "Unable to validate filesystem for repair\n"},
                                         LogLine{LOG_DEBUG, "SQL Error: " + c.error + "\n"}));
    EXPECT_EQ(printed, "");
    EXPECT_THAT(ListFolder(tree.Path()), ElementsAre("filesystem.db"));
  }
}

TEST_F(TreemendMainTest, FailingRepairPassStopsTheRun) {
  db.Exec("DROP TABLE files;");
  db.Exec("CREATE TABLE files (path TEXT UNIQUE NOT NULL, perm INTEGER, sha1sum TEXT, size INTEGER);");
  db.Exec("INSERT INTO files VALUES ('" + P("d/f") + "', 420, '', 1);");
  db.AddDir(P("d"), 493);
  db.AddLink(P("d/l"), "f");

  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(log.Messages(LOG_INFO),
              ElementsAre("FSUpg: V0.0.1: FS Upgrader started\n", "Beginning filesystem validation\n",
                          "Beginning filesystem update\n", "Updated directory structure\n",
                          "Updated new kernel modules\n",  // nothing under /lib/modules/ here
                          "1 entries created\n"));         // what the passes before it changed
  EXPECT_EQ(log.Lines().back(), (LogLine{LOG_INFO, "1 entries created\n"}));
  EXPECT_THAT(log.Lines(), Contains(LogLine{LOG_DEBUG, "SQL Error: no such column: file"}));
  EXPECT_EQ(PermissionsOf(P("d")), 0755u);  // repairs before the failing pass stay
  EXPECT_FALSE(IsLink(P("d/l")));
}

}  // namespace
}  // namespace norv::upgrader::test
