#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/validator/validator_fixture.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Strings = std::vector<std::string>;

// Twelve bytes long, which is the size given in the rows below that are built by hand with a
// literal 12.
const std::string kNew = "new content\n";

class RepairPassesTest : public ValidatorFixture {
 protected:
  // Validates, then runs every repair pass; each is expected to succeed.
  std::string ValidateAndRepair(Validator& validator) {
    // ASSERT_TRUE needs a function returning void, which the lambda provides. A failed assertion
    // leaves the lambda alone: the remaining passes are skipped, but the captured text is still
    // returned and the calling test goes on.
    return CaptureStdoutOf([&] {
      ValidateAll(validator);
      // Directories go first because a file or link cannot be put into a folder that does not
      // exist yet.
      ASSERT_TRUE(validator.RepairDirectories());
      ASSERT_TRUE(validator.RepairFiles());
      ASSERT_TRUE(validator.RepairLinks());
    });
  }

  // A second run over the repaired tree finds nothing to do.
  void ExpectConverged() {
    // A new object starts with empty lists, so Complete() here reflects the tree as it is now and
    // not what the first validator remembers.
    Validator again(db.Handle(), false);
    CaptureStdoutOf([&] { ValidateAll(again); });
    EXPECT_TRUE(again.Complete());
  }

  // A second validation finds nothing to do at these paths.
  void ExpectConvergedFor(const Strings& paths) {
    Validator again(db.Handle(), false);
    CaptureStdoutOf([&] { ValidateAll(again); });
    for (const std::string& path : paths) {
      for (const Strings& list : {again.DirPermsToRepair(), again.FilePermsToRepair(), again.FilesToWrite()}) {
        EXPECT_EQ(std::count(list.begin(), list.end(), path), 0) << path;
      }
    }
  }

  LogCapture log;
};

TEST_F(RepairPassesTest, EmptyListsNeedNoLookup) {
  // With the tables gone, preparing any lookup on them would fail. The passes returning true shows
  // that an empty list ends a pass before it touches the database.
  db.Exec("DROP TABLE dirs; DROP TABLE files; DROP TABLE links;");
  Validator validator(db.Handle(), true);
  std::string out = CaptureStdoutOf([&] {
    EXPECT_TRUE(validator.RepairDirectories());
    EXPECT_TRUE(validator.RepairFiles("/lib/modules/"));
    EXPECT_TRUE(validator.RepairFiles());
    EXPECT_TRUE(validator.RepairLinks());
  });
  EXPECT_EQ(out, "");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(RepairPassesTest, DamagedTreeIsRepairedAndThenValidatesClean) {
  MakeFolder(P("etc"), 0700);
  WriteFile(P("etc/changed"), "old\n", 0600);
  WriteFile(P("etc/bits"), kNew, 0600);
  WriteFile(P("etc/blocker"), "a file where a link belongs");
  MakeSymlink("elsewhere", P("etc/wrong"));
  db.AddDir(P("etc"), 493);
  db.AddDir(P("etc/new"), 511);
  db.AddDir(P("etc/new/deeper"), 0750);
  db.AddFile(P("etc/new/deeper/file"), 0775, kNew);
  db.AddFile(P("etc/changed"), 493, kNew);
  db.AddFile(P("etc/bits"), 0640, kNew);
  db.AddLink(P("etc/missing"), "changed");
  db.AddLink(P("etc/wrong"), "changed");
  db.AddLink(P("etc/blocker"), "../etc/bits");

  Validator validator(db.Handle(), false);
  (void)ValidateAndRepair(validator);  // what the passes print is not the subject here
  EXPECT_TRUE(validator.Complete());

  // The database's bits, exactly, whatever the umask took away.
  EXPECT_EQ(PermissionsOf(P("etc")), 0755u);
  EXPECT_EQ(PermissionsOf(P("etc/new")), 0777u);
  EXPECT_EQ(PermissionsOf(P("etc/new/deeper")), 0750u);
  EXPECT_EQ(PermissionsOf(P("etc/new/deeper/file")), 0775u);
  EXPECT_EQ(PermissionsOf(P("etc/changed")), 0755u);
  EXPECT_EQ(PermissionsOf(P("etc/bits")), 0640u);
  EXPECT_EQ(FileContent(P("etc/new/deeper/file")), kNew);
  EXPECT_EQ(FileContent(P("etc/changed")), kNew);
  EXPECT_EQ(LinkTargetOf(P("etc/missing")), "changed");
  EXPECT_EQ(LinkTargetOf(P("etc/wrong")), "changed");
  EXPECT_EQ(LinkTargetOf(P("etc/blocker")), "../etc/bits");
  // No temporary file is left beside anything.
  EXPECT_THAT(ListFolder(P("etc")), ElementsAre("bits", "blocker", "changed", "missing", "new", "wrong"));
  ExpectConverged();
}

// ---- directories ----

TEST_F(RepairPassesTest, DirectoryIsCreatedOnlyAfterItsParent) {
  const struct {
    const char* name;
    std::vector<const char*> rows;
    Strings pending;
  } cases[] = {
      {"parent first", {"a", "a/b"}, {}},
      {"child first", {"a/b", "a"}, {"a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    TestDb rows(tree / "filesystem.db");
    for (const char* row : c.rows) {
      rows.AddDir(tree / row, 493);
    }
    Validator validator(rows.Handle(), false);
    std::string out = CaptureStdoutOf([&] {
      ASSERT_TRUE(validator.ValidateDirectories());
      ASSERT_TRUE(validator.RepairDirectories());
    });
    Strings pending;
    for (const std::string& p : c.pending) {
      pending.push_back(tree / p);
    }
    EXPECT_EQ(validator.DirsToCreate(), pending);
    EXPECT_EQ(PermissionsOf(tree / "a"), 0755u);
    if (pending.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, "ERROR: Unable to create " + tree / "a/b" + "\n");
    }
  }
}

TEST_F(RepairPassesTest, DirectoryCreationReportsWhatStaysPending) {
  WriteFile(P("file"), "in the way");
  db.AddDir(P("file"), 493);
  db.AddDir(P("sticky"), 01755);  // above 511: created, but never verifies
  db.AddDir(P("plain"), 0700);

  Validator validator(db.Handle(), true);
  std::string out = CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.ValidateDirectories());
    ASSERT_TRUE(validator.RepairDirectories());
  });
  EXPECT_EQ(validator.DirsToCreate(), (Strings{P("file"), P("sticky")}));
  EXPECT_THAT(out, HasSubstr("ERROR: Unable to create " + P("file") + "\n"));
  EXPECT_THAT(out, HasSubstr("Created " + P("sticky") + "\n"));
  EXPECT_THAT(out, HasSubstr("ERROR: Unable to set correct permissions for  " + P("sticky") + "\n"));
  EXPECT_THAT(out, HasSubstr("Created " + P("plain") + "\n"));
  EXPECT_EQ(PermissionsOf(P("plain")), 0700u);
  EXPECT_EQ(FileContent(P("file")), "in the way");
}

TEST_F(RepairPassesTest, DirectoryPermissionsAreSetAndConfirmed) {
  MakeFolder(P("fixable"), 0700);
  MakeFolder(P("sticky"), 0700);
  db.AddDir(P("fixable"), 493);
  db.AddDir(P("sticky"), 01755);

  Validator validator(db.Handle(), true);
  std::string out = CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.ValidateDirectories());
    ASSERT_TRUE(validator.RepairDirectories());
  });
  EXPECT_EQ(validator.DirPermsToRepair(), Strings{P("sticky")});
  EXPECT_EQ(PermissionsOf(P("fixable")), 0755u);
  EXPECT_THAT(out, HasSubstr("Correctly repaired permissions on " + P("fixable") + "\n"));
  EXPECT_THAT(out, HasSubstr("ERROR: Unable to set correct permissions for  " + P("sticky") + "\n"));
  EXPECT_THAT(out, Not(HasSubstr("Correctly repaired permissions on " + P("sticky"))));
}

TEST_F(RepairPassesTest, EntryWithoutRowStaysPending) {
  db.AddDir(P("d"), 493);
  db.AddFile(P("f"), 420, kNew);
  db.AddLink(P("l"), "t");
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  db.Exec("DELETE FROM dirs; DELETE FROM files; DELETE FROM links;");

  std::string out = CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairFiles());
    ASSERT_TRUE(validator.RepairLinks());
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(validator.DirsToCreate(), Strings{P("d")});
  EXPECT_EQ(validator.FilesToWrite(), Strings{P("f")});
  EXPECT_EQ(validator.LinksToCreate(), Strings{P("l")});
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("filesystem.db"));
}

// ---- files ----

TEST_F(RepairPassesTest, WriteIsAnnouncedAndConfirmedInDebug) {
  // Kept in a variable because the logged fileLength is the size of the compressed blob, not the
  // 12 bytes of content.
  const std::string blob = Xz(kNew);
  db.AddFileRow(P("f"), 420, Sha1Hex(kNew), static_cast<int64_t>(kNew.size()), blob);
  Validator validator(db.Handle(), true);
  std::string out = ValidateAndRepair(validator);
  EXPECT_TRUE(validator.Complete());
  EXPECT_THAT(out, HasSubstr("Replaced " + P("f") + "\n"));
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_DEBUG, "Attempting to write " + P("f") + " with fileLength " +
                                                              std::to_string(blob.size()) + "\n"}));
}

TEST_F(RepairPassesTest, FailedWriteKeepsOldFileAndGoesOn) {
  WriteFile(P("a"), "old a", 0600);
  WriteFile(P("c"), "old c", 0600);
  std::string corrupt = Xz(Pattern(5000));
  corrupt[corrupt.size() / 2] ^= 1;
  db.AddFileRow(P("a"), 420, Sha1Hex(Pattern(5000)), 5000, corrupt);
  db.AddFileRow(P("b"), 420, Sha1Hex(""), 0, std::nullopt);  // NULL blob: decodes as empty input
  db.AddFile(P("c"), 420, kNew);
  MakeFolder(P("d"));
  WriteFile(P("d/inside"), "kept");
  db.AddFile(P("d"), 420, kNew);  // a folder is never replaced by a file

  Validator validator(db.Handle(), false);
  std::string out = ValidateAndRepair(validator);
  EXPECT_EQ(validator.FilesToWrite(), (Strings{P("a"), P("b"), P("d")}));
  EXPECT_EQ(FileContent(P("a")), "old a");
  EXPECT_EQ(PermissionsOf(P("a")), 0600u);
  EXPECT_EQ(FileContent(P("d/inside")), "kept");
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("a", "c", "d", "filesystem.db"));
  EXPECT_THAT(out, HasSubstr("Failed to write " + P("d") + "\n"));
  EXPECT_EQ(FileContent(P("c")), kNew);
  EXPECT_THAT(out, HasSubstr("Failed to write " + P("a") + "\n"));
  EXPECT_THAT(out, HasSubstr("Failed to write " + P("b") + "\n"));
  EXPECT_TRUE(log.Contains(LOG_ERR, "ERROR Code: 9\n"));
  EXPECT_TRUE(log.Contains(LOG_ERR, "ERROR Code: 10\n"));
  EXPECT_TRUE(log.Contains(LOG_DEBUG, "Failed to write  " + P("a") + "\n"));
  EXPECT_TRUE(log.Contains(LOG_DEBUG, "Failed to write  " + P("b") + "\n"));
}

TEST_F(RepairPassesTest, UnconfirmedContentStaysPending) {
  std::string upper = Sha1Hex(kNew);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  db.AddFileRow(P("upper"), 420, upper, 12, Xz(kNew));
  db.AddFileRow(P("null"), 420, std::nullopt, 12, Xz(kNew));

  for (int run = 0; run < 2; ++run) {  // an uppercase digest fails on every run
    SCOPED_TRACE(run);
    Validator validator(db.Handle(), false);
    std::string out = ValidateAndRepair(validator);
    EXPECT_EQ(validator.FilesToWrite(), (Strings{P("upper"), P("null")}));
    EXPECT_THAT(out, HasSubstr("Failed to verify " + P("upper") + "\n"));
    EXPECT_THAT(out, HasSubstr("Failed to verify " + P("null") + "\n"));
    // Unconfirmed content is never renamed into place, nor left beside it.
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("filesystem.db"));
  }
}

// More files than one sync covers, with an unconfirmed one among them: the
// rest are all put in place with their bits, that one keeps its old content,
// and nothing is left beside them.
TEST_F(RepairPassesTest, ManyFilesAcrossSyncBatchesWithOneUnconfirmed) {
  constexpr int kFiles = 600;
  const int unconfirmed = 300;
  Strings names;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(1000 + i);
    names.push_back(name);
    WriteFile(P(name), "old " + name, 0600);
    if (i == unconfirmed) {
      db.AddFileRow(P(name), 0640, Sha1Hex("something else"), 12, Xz(kNew));
    } else {
      db.AddFile(P(name), 0640, kNew + name);
    }
  }
  Validator validator(db.Handle(), false);
  std::string out = ValidateAndRepair(validator);
  const std::string odd = names[unconfirmed];
  EXPECT_EQ(validator.FilesToWrite(), Strings{P(odd)});
  EXPECT_THAT(out, HasSubstr("Failed to verify " + P(odd) + "\n"));
  EXPECT_EQ(FileContent(P(odd)), "old " + odd);
  EXPECT_EQ(PermissionsOf(P(odd)), 0600u);
  for (int i = 0; i < kFiles; ++i) {
    if (i != unconfirmed) {
      ASSERT_EQ(FileContent(P(names[i])), kNew + names[i]);
      ASSERT_EQ(PermissionsOf(P(names[i])), 0640u) << names[i];
    }
  }
  names.push_back("filesystem.db");
  EXPECT_EQ(ListFolder(scratch.Path()), names);
}

TEST_F(RepairPassesTest, WrittenFileWithUnsettableBitsStaysPending) {
  db.AddFile(P("f"), 420 + 01000, kNew);
  Validator validator(db.Handle(), false);
  std::string out = ValidateAndRepair(validator);
  EXPECT_EQ(FileContent(P("f")), kNew);
  EXPECT_EQ(validator.FilesToWrite(), Strings{P("f")});
  EXPECT_THAT(out, HasSubstr("Failed to repair permissions on " + P("f") + "\n"));
}

TEST_F(RepairPassesTest, FilePermissionsAreSetAndConfirmed) {
  WriteFile(P("fixable"), kNew, 0600);
  WriteFile(P("sticky"), kNew, 0600);
  db.AddFile(P("fixable"), 0644, kNew);
  db.AddFile(P("sticky"), 0644 + 01000, kNew);

  Validator validator(db.Handle(), true);
  std::string out = ValidateAndRepair(validator);
  EXPECT_EQ(validator.FilePermsToRepair(), Strings{P("sticky")});
  // Both files already hold the right content, so a wrong mode alone must not cause a rewrite.
  EXPECT_THAT(validator.FilesToWrite(), IsEmpty());
  EXPECT_EQ(PermissionsOf(P("fixable")), 0644u);
  EXPECT_THAT(out, HasSubstr("Repaired permissions on " + P("fixable") + "\n"));
  EXPECT_THAT(out, HasSubstr("Failed to repair permissions on " + P("sticky") + "\n"));
  EXPECT_THAT(log.Lines(), IsEmpty());  // nothing was written
}

TEST_F(RepairPassesTest, PrefixIsComparedByteForByte) {
  MakeFolder(P("mods"));
  MakeFolder(P("MODS"));
  MakeFolder(P("mXds"));
  for (const char* name : {"mods/a", "MODS/b", "mXds/c"}) {
    db.AddFile(P(name), 420, kNew);
    WriteFile(P(name), "old", 0600);
  }
  WriteFile(P("mods/p"), kNew, 0600);
  WriteFile(P("MODS/p"), kNew, 0600);
  db.AddFile(P("mods/p"), 420, kNew);
  db.AddFile(P("MODS/p"), 420, kNew);

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.ValidateFiles());
    ASSERT_TRUE(validator.RepairFiles(P("m_ds/")));  // "_" is no wildcard here
  });
  EXPECT_EQ(validator.FilesToWrite(), (Strings{P("mods/a"), P("MODS/b"), P("mXds/c")}));
  EXPECT_EQ(validator.FilePermsToRepair(), (Strings{P("mods/p"), P("MODS/p")}));

  CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairFiles(P("mods/"))); });
  EXPECT_EQ(validator.FilesToWrite(), (Strings{P("MODS/b"), P("mXds/c")}));
  EXPECT_EQ(validator.FilePermsToRepair(), Strings{P("MODS/p")});
  EXPECT_EQ(FileContent(P("mods/a")), kNew);
  EXPECT_EQ(FileContent(P("MODS/b")), "old");
  EXPECT_EQ(PermissionsOf(P("MODS/p")), 0600u);
}

TEST_F(RepairPassesTest, FailedPrefixedWriteIsRetriedWithoutPrefix) {
  db.AddFile(P("mods/a.ko"), 420, kNew);
  db.AddFile(P("other"), 420, kNew);
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.ValidateFiles());
    ASSERT_TRUE(validator.RepairFiles(P("mods/")));  // its folder is missing
  });
  EXPECT_EQ(validator.FilesToWrite(), (Strings{P("mods/a.ko"), P("other")}));
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("filesystem.db"));  // nothing outside the prefix written

  MakeFolder(P("mods"));
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairFiles()); });
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(FileContent(P("mods/a.ko")), kNew);
}

TEST_F(RepairPassesTest, LookupThatCannotBePreparedFailsThePass) {
  db.Exec("DROP TABLE files;");
  // Leaves out the file column, which validation does not need but the repair lookup does, so the
  // fault first shows in RepairFiles.
  db.Exec("CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER);");
  db.Exec("INSERT INTO files VALUES ('" + P("a") + "', 420, '', 1), ('" + P("b") + "', 420, '', 1);");
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles()); });
  // False means the pass itself could not run, unlike a single entry failing, which returns true.
  // Nothing is dropped from the list.
  EXPECT_FALSE(validator.RepairFiles());
  // sqlite3_errmsg describes the latest call on the connection, so it is read before anything else
  // uses the handle.
  EXPECT_THAT(sqlite3_errmsg(db.Handle()), HasSubstr("no such column: file"));
  EXPECT_EQ(validator.FilesToWrite(), (Strings{P("a"), P("b")}));
}

// ---- links ----

TEST_F(RepairPassesTest, WrongLinkIsReplacedAndReportedInDebug) {
  MakeSymlink("old", P("l"));
  db.AddLink(P("l"), "new");
  db.AddLink(P("m"), "new");
  Validator validator(db.Handle(), true);
  ValidateAndRepair(validator);
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(LinkTargetOf(P("l")), "new");
  EXPECT_EQ(LinkTargetOf(P("m")), "new");
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_DEBUG, "Must remove before recreating " + P("l") + "\n"},
                                       LogLine{LOG_DEBUG, "Successfully linked " + P("l") + " to new\n"},
                                       LogLine{LOG_DEBUG, "Successfully linked " + P("m") + " to new\n"}));
}

TEST_F(RepairPassesTest, LinkReplacesAFileButNotAFolder) {
  WriteFile(P("file"), "in the way");
  MakeFolder(P("folder"));
  WriteFile(P("folder/inside"), "kept");
  db.AddLink(P("file"), "target");
  db.AddLink(P("folder"), "target");
  db.AddLink(P("nowhere/l"), "target");
  db.AddLink(P("null"), std::nullopt);

  Validator validator(db.Handle(), false);
  ValidateAndRepair(validator);
  EXPECT_EQ(LinkTargetOf(P("file")), "target");
  EXPECT_EQ(FileContent(P("folder/inside")), "kept");
  EXPECT_FALSE(IsLink(P("folder")));
  EXPECT_EQ(validator.LinksToCreate(), (Strings{P("folder"), P("nowhere/l"), P("null")}));
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_DEBUG, "ERROR: Unable to create " + P("folder") + "\n"},
                                       LogLine{LOG_DEBUG, "ERROR: Unable to create " + P("nowhere/l") + "\n"},
                                       LogLine{LOG_DEBUG, "ERROR: Unable to create " + P("null") + "\n"}));
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("file", "filesystem.db", "folder"));
}

TEST_F(RepairPassesTest, LinkPrefixIsComparedByteForByte) {
  db.AddLink(P("a/x"), "t");
  db.AddLink(P("A/y"), "t");
  MakeFolder(P("a"));
  MakeFolder(P("A"));
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.ValidateLinks());
    ASSERT_TRUE(validator.RepairLinks(P("a/")));
  });
  EXPECT_EQ(validator.LinksToCreate(), Strings{P("A/y")});
  EXPECT_TRUE(IsLink(P("a/x")));
  EXPECT_FALSE(IsLink(P("A/y")));
}

// A lookup that fails in the middle of a sweep ends it: the pass reports
// the failure and every entry not yet handled stays on its list.
TEST_F(RepairPassesTest, DatabaseFailingDuringASweepEndsThePass) {
  MakeFolder(P("a"), 0700);
  MakeFolder(P("b"), 0700);
  db.AddDir(P("a"), 0755);
  db.AddDir(P("b"), 0755);
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateDirectories()); });
  ASSERT_EQ(validator.DirPermsToRepair(), (Strings{P("a"), P("b")}));
  db.Exec("DROP TABLE dirs; CREATE TABLE dirs (path TEXT);");
  CaptureStdoutOf([&] { EXPECT_FALSE(validator.RepairDirectories()); });
  EXPECT_EQ(validator.DirPermsToRepair(), (Strings{P("a"), P("b")}));
  EXPECT_EQ(PermissionsOf(P("a")), 0700u);
}

// A link at an entry whose bits are repaired: followed when root made it,
// to the object the validation found there, never when another user owns
// it, and never to an object swapped in since the validation.
TEST_F(RepairPassesTest, LinkAtAnEntryIsFollowedOnlyWhenRootMadeIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "links of another user can only be made as root";
  }
  enum class Then { kNothing, kRepointed };
  const struct {
    const char* name;
    bool directory;
    uid_t linkOwner;
    Then then;
    bool repaired;
    const char* reason;  // noted for an entry left pending
  } cases[] = {
      {"root-dir", true, 0, Then::kNothing, true, ""},
      {"root-file", false, 0, Then::kNothing, true, ""},
      {"their-dir", true, 65534, Then::kNothing, false, "a link that another user owns stands at or above the path"},
      {"their-file", false, 65534, Then::kNothing, false, "a link that another user owns stands at or above the path"},
      {"repointed-dir", true, 0, Then::kRepointed, false, "the link at the path leads elsewhere"},
      {"repointed-file", false, 0, Then::kRepointed, false, "the link at the path leads elsewhere"},
  };
  MakeFolder(P("real"), 0755);
  for (const auto& c : cases) {
    const std::string target = P(std::string("real/") + c.name);
    if (c.directory) {
      MakeFolder(target, 0700);
      MakeFolder(target + ".other", 0700);
      db.AddDir(P(c.name), 0755);
    } else {
      WriteFile(target, kNew, 0600);
      WriteFile(target + ".other", kNew, 0600);
      db.AddFile(P(c.name), 0644, kNew);
    }
    MakeSymlink(target, P(c.name));
    ASSERT_EQ(::lchown(P(c.name).c_str(), c.linkOwner, c.linkOwner), 0);
  }
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  for (const auto& c : cases) {
    if (c.then == Then::kRepointed) {
      ASSERT_EQ(::unlink(P(c.name).c_str()), 0);
      MakeSymlink(P(std::string("real/") + c.name + ".other"), P(c.name));
    }
  }
  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairFiles());
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = P(std::string("real/") + c.name);
    const auto& pending = c.directory ? validator.DirPermsToRepair() : validator.FilePermsToRepair();
    EXPECT_EQ(std::count(pending.begin(), pending.end(), P(c.name)), c.repaired ? 0 : 1);
    EXPECT_TRUE(IsLink(P(c.name)));
    const unsigned before = c.directory ? 0700u : 0600u;
    const unsigned wanted = c.directory ? 0755u : 0644u;
    EXPECT_EQ(PermissionsOf(target), c.repaired ? wanted : before);
    EXPECT_EQ(PermissionsOf(target + ".other"), before);
    EXPECT_THAT(validator.RepairFailure(P(c.name)), HasSubstr(c.reason));
  }
  ExpectConvergedFor({P("root-dir"), P("root-file")});
}

}  // namespace
}  // namespace norv::upgrader::test
