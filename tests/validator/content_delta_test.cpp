// Files whose content is a binary delta against the file the device holds:
// applied only to that very file, never through a link, and refused as a
// whole before anything changes when the device holds another.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/validator/validator_fixture.h"
#include "validator/treemend_main.h"

namespace norv::upgrader::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// kNew is longer than kOld, which the "grown" and "shrunk" cases rely on: swapping the two turns
// one case into the other.
const std::string kOld = "the library as the base version has it, built once\n";
const std::string kNew = "the library as the new version has it, rebuilt and a little longer\n";
const std::string kAdded = "a file the new version adds\n";

class ContentDeltaTest : public ValidatorFixture {
 protected:
  int Run() {
    // The fixture's connection is closed before TreemendMain opens the file by its path, so a test
    // has to add its rows before it calls Run.
    db.Close();
    ::testing::internal::CaptureStdout();
    const int status = TreemendMain({"/tmp/treemend", scratch / "filesystem.db"});
    stdoutText = ::testing::internal::GetCapturedStdout();
    return status;
  }

  // The library as a delta against kOld, and a file to add beside it.
  void AddRows(const std::string& method = "lzma2-patch") {
    // The row carries the checksum of kOld as the base and the delta as its content. The method
    // name is a parameter so that a test can store one that treemend does not know.
    db.AddDeltaFile(P("lib"), 0644, kNew, DeltaOf(kOld, kNew), Sha1Hex(kOld), method);
    db.AddFile(P("added"), 0644, kAdded);
  }

  LogCapture log;
  std::string stdoutText;
};

// Each case gets a tree of its own, so the final listing proves that the repair left neither a
// temporary file nor a copy of the old one. The two empty cases cover a delta with no base bytes
// to copy from and one that produces nothing.
TEST_F(ContentDeltaTest, TheBaseFileBecomesTheNewContent) {
  const struct {
    const char* name;
    std::string old;
    std::string updated;
  } cases[] = {
      {"grown", kOld, kNew},
      {"shrunk", kNew, kOld},
      {"from empty", "", kNew},
      {"to empty", kOld, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    // The file starts with 0600 so that the 0644 expected below can come only from the row, not
    // from bits carried over from the old file.
    WriteFile(tree / "lib", c.old, 0600);
    {
      // The block ends the life of this TestDb before TreemendMain opens the same path.
      TestDb rows(tree / "filesystem.db");
      rows.AddDeltaFile(tree / "lib", 0644, c.updated, DeltaOf(c.old, c.updated), Sha1Hex(c.old));
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"/tmp/treemend", tree / "filesystem.db"}), 0);
    // The text is not needed, but the capture has to be ended: googletest allows one stdout
    // capture at a time, and the next case starts another.
    static_cast<void>(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(FileContent(tree / "lib"), c.updated);
    EXPECT_EQ(PermissionsOf(tree / "lib"), 0644u);
    EXPECT_THAT(ListFolder(tree.Path()), ElementsAre("filesystem.db", "lib"));
  }
}

// Not at the base: nothing at all changes, the file to add included.
TEST_F(ContentDeltaTest, ADeviceWhoseBaseFileDiffersIsRefusedBeforeAnyChange) {
  const struct {
    const char* name;
    std::function<void(const Scratch& tree)> stage;
  } cases[] = {
      {"changed on the device", [](const Scratch& tree) { WriteFile(tree / "lib", "changed here\n", 0644); }},
      {"missing", [](const Scratch&) {}},
      {"a link to the base's content",
       [](const Scratch& tree) {
         // Read through the link, the content hashes to exactly the recorded base. The refusal
         // therefore has to come from noticing the link, not from the checksum.
         WriteFile(tree / "elsewhere", kOld, 0644);
         MakeSymlink("elsewhere", tree / "lib");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db");
      rows.AddDeltaFile(tree / "lib", 0644, kNew, DeltaOf(kOld, kNew), Sha1Hex(kOld));
      rows.AddFile(tree / "added", 0644, kAdded);
    }
    c.stage(tree);
    // The listing is taken after staging, so it includes what the case itself put there, and any
    // later difference is treemend's doing.
    const std::vector<std::string> before = ListFolder(tree.Path());
    log.Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"/tmp/treemend", tree / "filesystem.db"}), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The count is 1 although "added" is absent too: a plain file that is missing is ordinary
    // repair work, while a delta without its base cannot be applied.
    const std::string line = "Device is not at the base version of this package: 1 files differ, first " + tree / "lib";
    EXPECT_THAT(out, HasSubstr(line + "\n"));
    EXPECT_THAT(log.Messages(LOG_ERR), ElementsAre(line + "\n"));
    EXPECT_THAT(log.Messages(LOG_INFO), Not(Contains("Beginning filesystem update\n")));
    EXPECT_EQ(ListFolder(tree.Path()), before);
    EXPECT_FALSE(norv::test::Exists(tree / "added"));
    // This holds for the link case alone, where both the link and the file it points to must have
    // survived.
    if (norv::test::IsLink(tree / "lib")) {
      EXPECT_EQ(LinkTargetOf(tree / "lib"), "elsewhere");
      EXPECT_EQ(FileContent(tree / "elsewhere"), kOld);
    }
  }
}

// The repair hashes the file again through the descriptor it patches from:
// one that changed since the validation, or another object at the path, is
// left alone.
TEST_F(ContentDeltaTest, ABaseFileChangedAfterTheValidationIsLeftAlone) {
  const struct {
    const char* name;
    std::function<void(const Scratch& tree)> change;
    std::string left;  // what the path holds afterwards
  } cases[] = {
      {"rewritten in place",
       [](const Scratch& tree) {
         // O_TRUNC keeps the inode, so the object at the path is still the validated one and the
         // content alone gives the change away.
         const int fd = ::open((tree / "lib").c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "other\n", 6), 6);
         ::close(fd);
       },
       "other\n"},
      {"another file with the base's content renamed over it",
       [](const Scratch& tree) {
         // Here the content still matches the base checksum, and the difference is that another
         // inode now sits at the path.
         WriteFile(tree / "elsewhere", kOld, 0644);
         ASSERT_EQ(::rename((tree / "elsewhere").c_str(), (tree / "lib").c_str()), 0);
       },
       kOld},
      {"a link to the base's content renamed over it",
       [](const Scratch& tree) {
         WriteFile(tree / "elsewhere", kOld, 0644);
         MakeSymlink("elsewhere", tree / "link");
         // rename replaces the directory entry itself, so "lib" becomes the link. Reading it
         // afterwards still yields kOld, through "elsewhere".
         ASSERT_EQ(::rename((tree / "link").c_str(), (tree / "lib").c_str()), 0);
       },
       kOld},
  };
  // The rows are added once and serve all three cases; the files are put back at the start of each
  // round and removed at its end.
  AddRows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("lib"), kOld, 0644);
    ::unlink(P("elsewhere").c_str());
    // The test drives a Validator directly instead of calling Run, because the change has to fall
    // between validation and repair.
    Validator validator(db.Handle(), false);
    CaptureStdoutOf([&] {
      ValidateAll(validator);
      ASSERT_EQ(validator.FilesToWrite(), (std::vector<std::string>{P("lib"), P("added")}));
      c.change(scratch);
      // RepairFiles returns true even though one file could not be patched. The failure shows in
      // what is left in FilesToWrite and in RepairFailure.
      ASSERT_TRUE(validator.RepairFiles());
    });
    EXPECT_THAT(validator.FilesToWrite(), ElementsAre(P("lib")));
    EXPECT_EQ(validator.RepairFailure(P("lib")), "the file there is no longer the one its delta applies to");
    EXPECT_EQ(FileContent(P("lib")), c.left);
    EXPECT_EQ(FileContent(P("added")), kAdded);  // the rest of the repair goes on
    ::unlink(P("added").c_str());
    ::unlink(P("lib").c_str());
  }
}

// Only a marked database of version 2 has deltas: in any other, a table of
// that name is another builder's, and the content is read as xz.
TEST_F(ContentDeltaTest, TheRecordIsReadOnlyInAMarkedDatabaseOfVersionTwo) {
  const struct {
    const char* name;
    const char* mark;
  } cases[] = {
      {"without the mark", "PRAGMA application_id = 0; PRAGMA user_version = 0;"},
      {"version 1", "PRAGMA user_version = 1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    WriteFile(tree / "lib", "another builder's old content", 0644);
    {
      TestDb rows(tree / "filesystem.db");
      // The row would be refused if its delta record were honoured: the file on disk does not hash
      // to Sha1Hex(kOld), and the content is plain xz. Success therefore means that the record was
      // ignored.
      rows.AddDeltaFile(tree / "lib", 0644, kNew, Xz(kNew), Sha1Hex(kOld));
      rows.Exec(c.mark);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain({"/tmp/treemend", tree / "filesystem.db"}), 0);
    static_cast<void>(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(FileContent(tree / "lib"), kNew);
  }
}

// The base file matches, so the run gets past the base check and fails later, at this one file.
// That is why "added" is written although the exit status is 1, unlike the refusal of a wrong
// base, which changes nothing.
TEST_F(ContentDeltaTest, ADeltaOfAnotherMethodFailsItsFileAlone) {
  WriteFile(P("lib"), kOld, 0644);
  AddRows("lzma2-patch-v9");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(FileContent(P("lib")), kOld);
  EXPECT_EQ(FileContent(P("added")), kAdded);
  EXPECT_THAT(stdoutText, HasSubstr("Failed to write " + P("lib") + "\n"));
  EXPECT_THAT(log.Messages(LOG_ERR), Contains(HasSubstr("a delta of a kind this treemend cannot apply")));
}

}  // namespace
}  // namespace norv::upgrader::test
