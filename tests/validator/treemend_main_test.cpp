#include "validator/treemend_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "tests/validator/test_support.h"

namespace norv::upgrader::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kContent = "new content\n";

// The program entry, run in-process on a database whose paths lie in a
// temporary tree. Free space is measured on the machine's "/", which is only
// read.
class TreemendMainTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }

  int Run() {
    db.Close();
    ::testing::internal::CaptureStdout();
    int status = TreemendMain({"/tmp/treemend", scratch / "filesystem.db"});
    stdoutText = ::testing::internal::GetCapturedStdout();
    return status;
  }

  ScopedUmask mask{022};
  ScratchDir scratch;
  TestDb db{scratch / "filesystem.db"};
  LogCapture log;
  std::string stdoutText;
};

const std::vector<std::string> kInfoOfACompleteRun = {
    "FSUpg: V0.0.1: FS Upgrader started\n", "Beginning filesystem validation\n",
    "Beginning filesystem update\n",        "Updated directory structure\n",
    "Updated new kernel modules\n",         "Updated filesystem\n",
    "Updated links within filesystem\n",    "Updated system\n",
};

TEST_F(TreemendMainTest, WithoutArgumentNamesTheProgram) {
  EXPECT_EQ(TreemendMain({"/tmp/treemend"}), 1);
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                       LogLine{LOG_ERR, "/tmp/treemend: No filesystem db specified\n"}));
}

TEST_F(TreemendMainTest, DatabaseMustBeARegularFile) {
  MakeDir(P("folder"));
  for (const std::string& path : {P("folder"), P("missing")}) {
    SCOPED_TRACE(path);
    log.Clear();
    EXPECT_EQ(TreemendMain({"treemend", path, "ignored"}), 1);
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                         LogLine{LOG_ERR, "Unable to find database\n"}));
  }
}

TEST_F(TreemendMainTest, FileThatIsNotADatabaseFailsValidation) {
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
  EXPECT_THAT(ListDir(scratch.Path()), ElementsAre("filesystem.db"));  // nothing was repaired
}

TEST_F(TreemendMainTest, MatchingTreeSucceedsWithEveryStageLogged) {
  MakeDir(P("etc"), 0755);
  WriteFile(P("etc/f"), kContent, 0644);
  MakeLink(P("etc/l"), "f");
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
  EXPECT_THAT(log.Messages(LOG_INFO), ElementsAreArray(kInfoOfACompleteRun));
  EXPECT_THAT(log.Messages(LOG_ERR), IsEmpty());
  EXPECT_EQ(PermissionsOf(P("etc")), 0750u);
  EXPECT_EQ(PermissionsOf(P("etc/f")), 0775u);
  EXPECT_EQ(ReadFile(P("etc/f")), kContent);
  EXPECT_EQ(LinkTarget(P("etc/l")), "f");
}

TEST_F(TreemendMainTest, EntriesThatCannotBeRepairedFailTheRun) {
  std::string upper = Sha1Hex(kContent);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const struct {
    const char* name;
    std::function<void(TestDb&, const ScratchDir&)> rows;
    std::string reportLine;
    bool constraints = true;
  } cases[] = {
      {"uppercase digest",
       [&](TestDb& rows, const ScratchDir& tree) { rows.AddFileRow(tree / "f", 420, upper, 12, Xz(kContent)); },
       "1 files were not updated\n"},
      {"perm above 511", [](TestDb& rows, const ScratchDir& tree) { rows.AddDir(tree / "d", 01755); },
       "1 directories were not updated\n"},
      {"link path is a folder",
       [](TestDb& rows, const ScratchDir& tree) {
         MakeDir(tree / "l");
         rows.AddLink(tree / "l", "t");
       },
       "1 links were not updated\n"},
      {"null target", [](TestDb& rows, const ScratchDir& tree) { rows.AddLink(tree / "l", std::nullopt); },
       "1 links were not updated\n"},
      {"null path", [](TestDb& rows, const ScratchDir&) { rows.AddFileRow(std::nullopt, 420, "", 0, Xz("")); },
       "1 files were not updated\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tree;
    {
      TestDb rows(tree / "filesystem.db", c.constraints);
      c.rows(rows, tree);
    }
    log.Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"treemend", tree / "filesystem.db"}), 1);
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> errors = log.Messages(LOG_ERR);
    EXPECT_THAT(errors, ElementsAre(c.reportLine, "Filesystem update incomplete\n"));
    EXPECT_THAT(log.Messages(LOG_INFO), Not(Contains("Updated system\n")));
    EXPECT_EQ(log.Lines().back(), (LogLine{LOG_ERR, "Filesystem update incomplete\n"}));
  }
}

TEST_F(TreemendMainTest, UpdateThatDoesNotFitIsRefusedBeforeAnyRepair) {
  db.AddDir(P("d"), 493);
  db.AddFileRow(P("huge"), 420, Sha1Hex(""), 4294967295, Xz(""));
  EXPECT_EQ(Run(), 1);
  std::vector<std::string> errors = log.Messages(LOG_ERR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Not enough free space to update file system\n");
  EXPECT_THAT(errors[1], MatchesRegex("Space Free: [0-9]+\n Space Required: 4294967295\n"));
  EXPECT_THAT(log.Messages(LOG_INFO),
              ElementsAre("FSUpg: V0.0.1: FS Upgrader started\n", "Beginning filesystem validation\n"));
  EXPECT_THAT(ListDir(scratch.Path()), ElementsAre("filesystem.db"));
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
                          "Updated new kernel modules\n"));  // nothing under /lib/modules/ here
  EXPECT_EQ(log.Lines().back(), (LogLine{LOG_DEBUG, "SQL Error: no such column: file"}));
  EXPECT_EQ(PermissionsOf(P("d")), 0755u);  // repairs before the failing pass stay
  EXPECT_FALSE(IsLink(P("d/l")));
}

}  // namespace
}  // namespace norv::upgrader::test
