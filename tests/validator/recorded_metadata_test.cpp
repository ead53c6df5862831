// Owners, twelve-bit modes, extended attributes and hard links recorded in
// the database: what the validation lists, how the repair puts it right,
// and that a database without these records is read as before. The suite
// runs as root, so owners can be given away.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/validator/validator_fixture.h"
#include "validator/package_database.h"
#include "validator/recorded_metadata.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Strings = std::vector<std::string>;

// Builds entries on disk and rows in a scratch database that disagree in a chosen way, then runs a
// Validator over both. ValidateAll fills the pending lists, the repair calls work them off in a
// fixed order (folders, files, links), and what could not be done stays listed. After a repair the
// tests look at the disk itself, and many of them validate again with a second Validator to show
// that nothing is left to change. Two further tests call RequirePlainTables and XattrsMatch
// directly, without a Validator.
const std::string kContent = "#!/bin/sh\necho tool\n";
constexpr char kCapability[] = "security.capability";
// A file capability (version 2) granting cap_net_raw, permitted and effective.
const std::string kCapNetRaw("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

// Pairs the two ids so that one EXPECT_EQ covers both and a failure prints them as uid:gid.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// Uses lstat, so for a symbolic link the owner is the link's own and not its target's. If lstat
// fails the test is marked as failed, but the call still returns 0:0 from the zeroed struct.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

// Both operators stand in the namespace of Owner, where gtest finds them by argument-dependent
// lookup.
bool operator==(const Owner& a, const Owner& b) { return a.uid == b.uid && a.gid == b.gid; }
std::ostream& operator<<(std::ostream& out, const Owner& owner) { return out << owner.uid << ":" << owner.gid; }

// Changes a link itself, not its target. On an executable file the kernel clears the set-id bits
// here, so a test that wants such bits must call Chmod afterwards. A failed ASSERT leaves this
// helper only; the test goes on.
void Chown(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
}

void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Flags of 0 let the call create the attribute or replace its value, so a case need not know
// whether it is there already.
void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// The attribute's value, or std::nullopt when the file has none of that name.
std::optional<std::string> XattrOf(const std::string& path, const std::string& name) {
  // A value longer than this makes getxattr fail with ERANGE, which would read as a missing
  // attribute. The longest value used here is the 20-byte capability.
  char buffer[256];
  const ssize_t size = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (size < 0) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<size_t>(size));
}

// Reads the inode of the name itself: a symbolic link to a file gives another number than the
// file, while two hard links give the same one. Comparing numbers alone is enough because the
// compared paths lie in one scratch tree.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Adds the metadata columns and tables to the fixture's database before each test. Tests of a
// database without them build their own TestDb in a separate Scratch tree and leave this one
// unused.
class RecordedMetadataTest : public ValidatorFixture {
 protected:
  void SetUp() override { db.AddMetadataSchema(); }

  // Runs a whole repair and returns what it printed. Folders come first because new files need
  // them, then the files under the module prefix, then the remaining files, and links last. The
  // asserts sit in a lambda, so a failed one ends the sequence but the caller still continues with
  // the output so far.
  std::string ValidateAndRepair(Validator& validator) {
    return CaptureStdoutOf([&] {
      ValidateAll(validator);
      ASSERT_TRUE(validator.RepairDirectories());
      ASSERT_TRUE(validator.RepairFiles("/lib/modules/"));
      ASSERT_TRUE(validator.RepairFiles());
      ASSERT_TRUE(validator.RepairLinks());
    });
  }

  // Validates the repaired disk with a new Validator, since the first one's Complete() only tells
  // that its own lists are empty. A repair that undoes another, or sets a value the validation
  // reads differently, shows up here as a list that fills again.
  void ExpectConverged() {
    Validator again(db.Handle(), false);
    CaptureStdoutOf([&] { ValidateAll(again); });
    EXPECT_TRUE(again.Complete()) << "attributes " << again.AttributesToRepair().size() << ", perms "
                                  << again.FilePermsToRepair().size() + again.DirPermsToRepair().size()
                                  << ", hard links " << again.HardLinksToMake().size();
  }

  // Collects the log messages, so a test can compare what Report writes.
  LogCapture log;
};

// ---- validation ----

TEST_F(RecordedMetadataTest, EachKindOfDifferenceGoesOnItsList) {
  // One row for each difference. The file starts out as 1000:1000 with mode 04755, damage changes
  // the disk, record fills the database, and the two flags tell which list must name the path. No
  // row expects both lists.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;  // the file on disk
    std::function<void(TestDb&, const std::string&)> record;
    bool attributes;
    bool perms;
  };
  // Returns a function that writes the three columns for a path; std::nullopt stands for NULL, a
  // value that is not recorded and so not compared.
  auto record = [](std::optional<int64_t> uid, std::optional<int64_t> gid, std::optional<int64_t> mode) {
    return [=](TestDb& rows, const std::string& path) {
      rows.SetOwner("files", path, uid, gid);
      rows.SetMode("files", path, mode);
    };
  };
  const std::vector<Case> cases = {
      {"all as recorded", [](const std::string&) {}, record(1000, 1000, 04755), false, false},
      {"other owner", [](const std::string& p) { Chown(p, 1001, 1000); }, record(1000, 1000, 04755), true, false},
      {"other group", [](const std::string& p) { Chown(p, 1000, 1001); }, record(1000, 1000, 04755), true, false},
      {"set-user-ID bit lost", [](const std::string& p) { Chmod(p, 0755); }, record(1000, 1000, 04755), false, true},
      {"sticky bit gained", [](const std::string& p) { Chmod(p, 05755); }, record(1000, 1000, 04755), false, true},
      {"owner and bits both wrong: one list, the one that sets both",
       [](const std::string& p) {
         Chown(p, 0, 0);
         Chmod(p, 0755);
       },
       record(1000, 1000, 04755), true, false},
      {"nothing recorded: owner and set-id bits not checked",
       [](const std::string& p) {
         // The mode is 0755 after this, so the nine bits still agree with perm. Only the owner and
         // the set-user-ID bit have changed, and neither is recorded.
         Chown(p, 0, 0);
         Chmod(p, 0755);
       },
       record(std::nullopt, std::nullopt, std::nullopt), false, false},
      {"mode NULL: perm's nine bits as before", [](const std::string& p) { Chmod(p, 04755); },
       record(1000, 1000, std::nullopt), false, false},
      {"mode NULL, nine bits differ", [](const std::string& p) { Chmod(p, 0700); }, record(1000, 1000, std::nullopt),
       false, true},
      {"listed attribute missing", [](const std::string&) {},
       [&](TestDb& rows, const std::string& p) {
         // Records the matching owner and mode first, so the attribute is the only thing that can
         // differ.
         record(1000, 1000, 04755)(rows, p);
         rows.AddXattr(p, "user.origin", "factory");
       },
       true, false},
      {"listed attribute with another value", [](const std::string& p) { SetXattr(p, "user.origin", "field"); },
       [&](TestDb& rows, const std::string& p) {
         record(1000, 1000, 04755)(rows, p);
         rows.AddXattr(p, "user.origin", "factory");
       },
       true, false},
      {"listed attribute present", [](const std::string& p) { SetXattr(p, "user.origin", "factory"); },
       [&](TestDb& rows, const std::string& p) {
         record(1000, 1000, 04755)(rows, p);
         rows.AddXattr(p, "user.origin", "factory");
       },
       false, false},
      {"unlisted user attribute is left alone", [](const std::string& p) { SetXattr(p, "user.local", "x"); },
       record(1000, 1000, 04755), false, false},
      {"unlisted capability must go", [](const std::string& p) { SetXattr(p, kCapability, kCapNetRaw); },
       record(1000, 1000, 04755), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree and database for each case, so no row or attribute from the last one can put a
    // path on a list.
    Scratch tree;
    TestDb rows(tree / "filesystem.db");
    rows.AddMetadataSchema();
    const std::string path = tree / "tool";
    WriteFile(path, kContent, 0755);
    // The owner must be set before the mode: the other way round, chown would clear the
    // set-user-ID bit and leave 0755, and every case that records 04755 would start with a
    // difference it did not ask for.
    Chown(path, 1000, 1000);
    Chmod(path, 04755);
    c.damage(path);
    rows.AddFile(path, 0755, kContent);
    c.record(rows, path);

    Validator validator(rows.Handle(), false);
    const std::string out = CaptureStdoutOf([&] { ValidateAll(validator); });
    // Differences in metadata print nothing while validating, and as the content matches they
    // never ask for the file to be written.
    EXPECT_EQ(out, "");
    EXPECT_EQ(validator.AttributesToRepair(), c.attributes ? Strings{path} : Strings{});
    EXPECT_EQ(validator.FilePermsToRepair(), c.perms ? Strings{path} : Strings{});
    EXPECT_THAT(validator.FilesToWrite(), IsEmpty());
    // Counts paths, not differences: the case with both owner and bits wrong is still one update.
    EXPECT_EQ(validator.UpdatesRequired(), c.attributes || c.perms ? 1u : 0u);
  }
}

TEST_F(RecordedMetadataTest, DirectoriesAndLinksAreCheckedForTheirRecords) {
  MakeFolder(P("shared"), 0777);  // lost its sticky bit
  MakeFolder(P("group"), 02775);
  Chown(P("group"), 0, 1001);  // wrong group
  MakeFolder(P("fine"), 02750);
  MakeSymlink("fine", P("owned"));
  Chown(P("owned"), 0, 0);  // a link owned by a user
  MakeSymlink("fine", P("rootlink"));
  db.AddDir(P("shared"), 0777);
  // The perm column, 0777, agrees with the disk. Only the sticky bit in the mode column differs,
  // and that alone puts the folder on the permission list.
  db.SetMode("dirs", P("shared"), 01777);
  db.AddDir(P("group"), 0775);
  db.SetOwner("dirs", P("group"), 0, 50);
  db.SetMode("dirs", P("group"), 02775);
  db.AddDir(P("fine"), 0750);
  db.SetMode("dirs", P("fine"), 02750);
  db.AddLink(P("owned"), "fine");
  db.SetOwner("links", P("owned"), 1000, 1000);
  db.AddLink(P("rootlink"), "fine");
  // The suite runs as root, so the link made above already belongs to 0:0 and must not be listed.
  db.SetOwner("links", P("rootlink"), 0, 0);

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  EXPECT_THAT(validator.DirPermsToRepair(), ElementsAre(P("shared")));
  // A link with the wrong owner shares this list with the folders. It is not on the list of links
  // to create, because its target is right and the link need not be replaced.
  EXPECT_THAT(validator.AttributesToRepair(), ElementsAre(P("group"), P("owned")));
  EXPECT_THAT(validator.DirsToCreate(), IsEmpty());
  EXPECT_THAT(validator.LinksToCreate(), IsEmpty());
}

TEST_F(RecordedMetadataTest, HardLinkPathsAreCheckedByInodeAndNeedNoRoom) {
  WriteFile(P("tool"), kContent, 0755);
  ASSERT_EQ(::link(P("tool").c_str(), P("linked").c_str()), 0);
  WriteFile(P("copy"), kContent, 0755);  // same content, own inode
  MakeSymlink("tool", P("symlinked"));   // not another name of it
  db.AddFile(P("tool"), 0755, kContent);
  // All four are recorded as names of tool, but on disk only linked shares its inode. The other
  // three stand for the ways it can fail: a separate file, a symbolic link, and nothing at all.
  for (const char* name : {"linked", "copy", "symlinked", "missing"}) {
    db.AddFile(P(name), 0755, kContent);
    db.AddHardLink(P(name), P("tool"));
  }

  Validator validator(db.Handle(), false);
  const std::string out = CaptureStdoutOf([&] { ValidateAll(validator); });
  EXPECT_THAT(validator.HardLinksToMake(), ElementsAre(P("copy"), P("symlinked"), P("missing")));
  // The content of copy is right and missing has none, yet neither is written: a path recorded as
  // a hard link is put right by linking.
  EXPECT_THAT(validator.FilesToWrite(), IsEmpty());
  // A missing hard-link path is no write: no room, no "requires" line.
  EXPECT_EQ(validator.SpaceRequired(), 0u);
  EXPECT_EQ(validator.OldCopiesHeld(), 0u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(validator.UpdatesRequired(), 3u);
}

TEST_F(RecordedMetadataTest, DatabaseOfTheFirstShapeChecksNoOwner) {
  Scratch tree;
  TestDb rows(tree / "filesystem.db");  // no metadata columns or tables
  const std::string path = tree / "tool";
  WriteFile(path, kContent, 0755);
  Chown(path, 1000, 1000);
  // With the metadata schema this unlisted capability would be a difference. Here there is no
  // table that could list one, so it must be neither reported nor removed.
  SetXattr(path, kCapability, kCapNetRaw);
  ASSERT_EQ(::link(path.c_str(), (tree / "other").c_str()), 0);
  rows.AddFile(path, 0755, kContent);
  rows.AddFile(tree / "missing", 0755, kContent);

  Validator validator(rows.Handle(), true);
  const std::string out = CaptureStdoutOf([&] { ValidateAll(validator); });
  // kContent is 20 bytes long, and a file that does not exist needs room for all of it.
  EXPECT_EQ(out, tree / "missing" + " does not exist\n" + tree / "missing" + " requires 20 bytes.\n");
  EXPECT_THAT(validator.FilesToWrite(), ElementsAre(tree / "missing"));
  EXPECT_THAT(validator.AttributesToRepair(), IsEmpty());
  EXPECT_THAT(validator.HardLinksToMake(), IsEmpty());
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairFiles()); });
  EXPECT_TRUE(validator.Complete());
  // Looked at after the repair has written the other file, to show that this one was not touched
  // on the way.
  EXPECT_EQ(OwnerOf(path), (Owner{1000, 1000}));
  EXPECT_EQ(XattrOf(path, kCapability), kCapNetRaw);
}

// ---- repair ----

TEST_F(RecordedMetadataTest, OwnerThenModeThenAttributes) {
  // chown clears set-id bits and file capabilities: set first, they survive.
  const std::string path = P("tool");
  WriteFile(path, kContent, 0755);
  SetXattr(path, "user.local", "kept");
  db.AddFile(path, 0755, kContent);
  db.SetOwner("files", path, 1000, 1001);
  // The file on disk has 0755, root as owner and no capability, so owner, mode and attributes all
  // have to change in one repair.
  db.SetMode("files", path, 06755);
  db.AddXattr(path, kCapability, kCapNetRaw);
  db.AddXattr(path, "user.origin", "factory");
  MakeFolder(P("dir"), 0755);
  db.AddDir(P("dir"), 0775);
  db.SetOwner("dirs", P("dir"), 1000, 1000);
  db.SetMode("dirs", P("dir"), 03775);
  db.AddXattr(P("dir"), "user.origin", "factory");

  Validator validator(db.Handle(), true);
  const std::string out = ValidateAndRepair(validator);
  // The single message covers the mode as well: a path on the attribute list gets its mode from
  // the same repair and needs no place on the permission list.
  EXPECT_THAT(out, HasSubstr("Repaired owner and attributes on " + path + "\n"));
  EXPECT_THAT(out, HasSubstr("Repaired owner and attributes on " + P("dir") + "\n"));
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(OwnerOf(path), (Owner{1000, 1001}));
  EXPECT_EQ(PermissionsOf(path), 06755u);
  EXPECT_EQ(XattrOf(path, kCapability), kCapNetRaw);
  EXPECT_EQ(XattrOf(path, "user.origin"), "factory");
  // An attribute the database does not list survives the repair, so the listed ones are added to
  // those present and do not replace the whole set.
  EXPECT_EQ(XattrOf(path, "user.local"), "kept");
  EXPECT_EQ(OwnerOf(P("dir")), (Owner{1000, 1000}));
  EXPECT_EQ(PermissionsOf(P("dir")), 03775u);
  EXPECT_EQ(XattrOf(P("dir"), "user.origin"), "factory");
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, OnlyAnUnlistedCapabilityIsRemoved) {
  const std::string path = P("ping");
  WriteFile(path, kContent, 0755);
  SetXattr(path, kCapability, kCapNetRaw);
  SetXattr(path, "user.local", "kept");
  // Has the same prefix as the capability, so the removal must go by the full name and not by the
  // namespace.
  SetXattr(path, "security.other", "kept too");
  db.AddFile(path, 0755, kContent);
  // Matches the disk, which leaves the capability as the only reason for the file to be listed.
  db.SetOwner("files", path, 0, 0);

  Validator validator(db.Handle(), false);
  ValidateAndRepair(validator);
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(XattrOf(path, kCapability), std::nullopt);
  EXPECT_EQ(XattrOf(path, "user.local"), "kept");
  EXPECT_EQ(XattrOf(path, "security.other"), "kept too");
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, TwelveBitModesAreRepairedThroughThePermissionLists) {
  WriteFile(P("su"), kContent, 0755);
  MakeFolder(P("tmp"), 0777);
  db.AddFile(P("su"), 0755, kContent);
  // The nine bits agree already. No owner is recorded and no attribute is out of place, so the
  // file takes the way of the permission list and prints that list's message.
  db.SetMode("files", P("su"), 04755);
  db.AddDir(P("tmp"), 0777);
  db.SetMode("dirs", P("tmp"), 01777);

  Validator validator(db.Handle(), true);
  const std::string out = ValidateAndRepair(validator);
  EXPECT_THAT(out, HasSubstr("Repaired permissions on " + P("su") + "\n"));
  // Folders and files report the same repair in different words; both texts are pinned here.
  EXPECT_THAT(out, HasSubstr("Correctly repaired permissions on " + P("tmp") + "\n"));
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(PermissionsOf(P("su")), 04755u);
  EXPECT_EQ(PermissionsOf(P("tmp")), 01777u);
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, WrittenFilesAndNewEntriesGetTheirRecordsBeforeTheyAppear) {
  WriteFile(P("old"), "old content\n", 0644);
  Chown(P("old"), 1000, 1000);
  db.AddDir(P("new"), 0755);
  db.SetOwner("dirs", P("new"), 1000, 1000);
  db.SetMode("dirs", P("new"), 02755);
  db.AddXattr(P("new"), "user.origin", "factory");
  db.AddFile(P("new/ping"), 0755, kContent);
  db.SetOwner("files", P("new/ping"), 0, 1000);
  // Set-user-ID bit, foreign group and capability together: a chown after either of the other two
  // steps would lose them, so the finished file shows the right order for new files as well.
  db.SetMode("files", P("new/ping"), 04755);
  db.AddXattr(P("new/ping"), kCapability, kCapNetRaw);
  // No mode is recorded for this one, so the rewritten file gets its bits from perm: 0640 in place
  // of the 0644 on disk.
  db.AddFile(P("old"), 0640, kContent);
  db.SetOwner("files", P("old"), 0, 0);  // a rewrite takes the recorded owner, not the old one
  db.AddLink(P("new/link"), "ping");
  // The set-group-ID bit on the folder hands group 1000 to whatever is created in it. Group 1001
  // on the link can therefore only come from its record.
  db.SetOwner("links", P("new/link"), 1000, 1001);

  Validator validator(db.Handle(), false);
  ValidateAndRepair(validator);
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(OwnerOf(P("new")), (Owner{1000, 1000}));
  EXPECT_EQ(PermissionsOf(P("new")), 02755u);
  EXPECT_EQ(XattrOf(P("new"), "user.origin"), "factory");
  EXPECT_EQ(FileContent(P("new/ping")), kContent);
  EXPECT_EQ(OwnerOf(P("new/ping")), (Owner{0, 1000}));
  EXPECT_EQ(PermissionsOf(P("new/ping")), 04755u);
  EXPECT_EQ(XattrOf(P("new/ping"), kCapability), kCapNetRaw);
  EXPECT_EQ(OwnerOf(P("old")), (Owner{0, 0}));
  EXPECT_EQ(PermissionsOf(P("old")), 0640u);
  EXPECT_EQ(OwnerOf(P("new/link")), (Owner{1000, 1001}));
  EXPECT_EQ(LinkTargetOf(P("new/link")), "ping");
  // Nothing but the two recorded names may remain, so a temporary name left behind by the repair
  // would fail here.
  EXPECT_THAT(ListFolder(P("new")), ElementsAre("link", "ping"));
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, LinkOwnerIsRepairedOnTheLinkItself) {
  WriteFile(P("target"), kContent, 0644);
  MakeSymlink("target", P("link"));
  db.AddFile(P("target"), 0644, kContent);
  db.SetOwner("files", P("target"), 0, 0);
  db.AddLink(P("link"), "target");
  // Link and target are recorded with different owners. A chown that followed the link would give
  // 1000:1000 to the target and leave the link as it was.
  db.SetOwner("links", P("link"), 1000, 1000);

  Validator validator(db.Handle(), false);
  ValidateAndRepair(validator);
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(OwnerOf(P("link")), (Owner{1000, 1000}));
  EXPECT_EQ(OwnerOf(P("target")), (Owner{0, 0}));
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, SplitAndMissingHardLinksAreMadeAgain) {
  WriteFile(P("tool"), kContent, 0755);
  // The same bytes as tool but an inode of its own: the split name, beside the one that is missing
  // entirely.
  WriteFile(P("copy"), kContent, 0755);
  db.AddFile(P("tool"), 0755, kContent);
  for (const char* name : {"copy", "missing"}) {
    db.AddFile(P(name), 0755, kContent);
    db.AddHardLink(P(name), P("tool"));
  }

  Validator validator(db.Handle(), true);
  const std::string out = ValidateAndRepair(validator);
  EXPECT_THAT(out, HasSubstr("Linked " + P("copy") + " to " + P("tool") + "\n"));
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(InodeOf(P("copy")), InodeOf(P("tool")));
  EXPECT_EQ(InodeOf(P("missing")), InodeOf(P("tool")));
  // The fixture's database lives in the same folder and belongs to the list; any fifth name would
  // be a leftover of the linking.
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("copy", "filesystem.db", "missing", "tool"));
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, HardLinkOfARewrittenFileFollowsTheNewContent) {
  // Four bytes on disk against 20 in the database, so the room needed below is 20 - 4 = 16 bytes.
  WriteFile(P("tool"), "old\n", 0755);
  ASSERT_EQ(::link(P("tool").c_str(), P("alias").c_str()), 0);
  db.AddFile(P("alias"), 0755, kContent);  // before its file: the relink is found after the scan
  // On disk alias already shares the inode of tool, so its row looks right when it is read.
  // Writing tool gives that name a new inode, and alias would stay on the old one with the old
  // content unless it were linked again.
  db.AddHardLink(P("alias"), P("tool"));
  db.AddFile(P("tool"), 0755, kContent);

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  EXPECT_THAT(validator.FilesToWrite(), ElementsAre(P("tool")));
  EXPECT_THAT(validator.HardLinksToMake(), ElementsAre(P("alias")));
  // Only the file itself needs room: the estimate is its growth alone.
  EXPECT_EQ(validator.SpaceRequired(), kContent.size() - 4);

  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairFiles());
    ASSERT_TRUE(validator.RepairLinks());
  });
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(FileContent(P("alias")), kContent);
  EXPECT_EQ(InodeOf(P("alias")), InodeOf(P("tool")));
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, NamesThatShareAnInodeOnlyOnTheDeviceAreSeparated) {
  // Two files alike but for their bits: as one inode a chmod of either
  // changes both, and no run would ever settle.
  WriteFile(P("motd"), kContent, 0644);
  ASSERT_EQ(::link(P("motd").c_str(), P("motd.private").c_str()), 0);
  // A group's file has its listed names, and one more it must lose.
  WriteFile(P("tool"), kContent, 0755);
  ASSERT_EQ(::link(P("tool").c_str(), P("alias").c_str()), 0);
  ASSERT_EQ(::link(P("tool").c_str(), P("extra").c_str()), 0);
  db.AddFile(P("motd"), 0644, kContent);
  // No hard link is recorded between the two, and they want different bits: 0644 and 0600 cannot
  // both hold on one inode.
  db.AddFile(P("motd.private"), 0600, kContent);
  db.AddFile(P("tool"), 0755, kContent);
  db.AddFile(P("alias"), 0755, kContent);
  db.AddHardLink(P("alias"), P("tool"));
  db.AddFile(P("extra"), 0755, kContent);

  Validator validator(db.Handle(), false);
  const std::string out = CaptureStdoutOf([&] { ValidateAll(validator); });
  // Both motd names are written anew, as neither is recorded as a link to the other. Of the three
  // names of tool only extra is written; alias has its hard-link row and stays where it is.
  EXPECT_THAT(validator.FilesToWrite(), ElementsAre(P("motd"), P("motd.private"), P("extra")));
  // The bits of motd.private are wrong at this point, but it is about to be written and the new
  // file gets its own mode, so listing it here would be work done twice.
  EXPECT_THAT(validator.FilePermsToRepair(), IsEmpty());
  EXPECT_THAT(validator.HardLinksToMake(), IsEmpty());
  // The old inode stays with the other names: each new file needs all its room.
  EXPECT_EQ(validator.SpaceRequired(), 3 * kContent.size());
  // The full 20 bytes are announced although extra has the right content and size: its growth is
  // 0, but the shared inode frees nothing when this name leaves it.
  EXPECT_THAT(out, HasSubstr(P("extra") + " requires " + std::to_string(kContent.size()) + " bytes.\n"));

  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairFiles());
    ASSERT_TRUE(validator.RepairLinks());
  });
  EXPECT_TRUE(validator.Complete());
  EXPECT_NE(InodeOf(P("motd")), InodeOf(P("motd.private")));
  EXPECT_NE(InodeOf(P("extra")), InodeOf(P("tool")));
  EXPECT_EQ(InodeOf(P("alias")), InodeOf(P("tool")));
  EXPECT_EQ(PermissionsOf(P("motd")), 0644u);
  EXPECT_EQ(PermissionsOf(P("motd.private")), 0600u);
  ExpectConverged();
}

TEST_F(RecordedMetadataTest, HardLinkWaitsUntilItsFileIsInPlace) {
  // The module pass comes first; the link under it waits for its file.
  MakeFolder(P("lib"), 0755);
  db.AddFile(P("lib/alias"), 0644, kContent);
  db.AddHardLink(P("lib/alias"), P("tool"));
  db.AddFile(P("tool"), 0644, kContent);

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] {
    ValidateAll(validator);
    // Succeeds although the link under lib/ is not made: a link that has to wait is no failure of
    // the pass, it just stays on the list.
    ASSERT_TRUE(validator.RepairFiles(P("lib/")));
  });
  EXPECT_THAT(validator.HardLinksToMake(), ElementsAre(P("lib/alias")));
  EXPECT_FALSE(norv::test::Exists(P("lib/alias")));
  // The pass without a prefix writes tool first and then takes up the link left over from the
  // earlier pass, all within RepairFiles.
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairFiles()); });
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(InodeOf(P("lib/alias")), InodeOf(P("tool")));
}

TEST_F(RecordedMetadataTest, FailuresStayPendingAndAreReported) {
  MakeFolder(P("dir"), 0755);
  // A hard link cannot take the place of a directory, so this entry fails while tool itself is
  // still written.
  db.AddFile(P("dir"), 0644, kContent);  // a directory where a hard link belongs
  db.AddHardLink(P("dir"), P("tool"));
  db.AddFile(P("tool"), 0644, kContent);
  WriteFile(P("bad"), kContent, 0644);
  db.AddFile(P("bad"), 0644, kContent);
  db.SetOwner("files", P("bad"), -5, 0);  // no id chown can set

  Validator validator(db.Handle(), false);
  // The helper asserts that each repair call returns true, even with these two failures. They show
  // only in the output, in the pending lists and in Report, so a caller must not take the return
  // value for completeness.
  const std::string out = ValidateAndRepair(validator);
  EXPECT_THAT(out, HasSubstr("Failed to link " + P("dir") + " to " + P("tool") + "\n"));
  EXPECT_THAT(out, HasSubstr("Failed to repair owner or attributes on " + P("bad") + "\n"));
  EXPECT_THAT(validator.HardLinksToMake(), ElementsAre(P("dir")));
  EXPECT_THAT(validator.AttributesToRepair(), ElementsAre(P("bad")));
  // The list of messages below must match exactly, so whatever was logged during validation and
  // repair is dropped first.
  log.Clear();
  validator.Report();
  EXPECT_THAT(log.Messages(LOG_ERR),
              ElementsAre("1 owners and attributes were not updated\n", "1 hard links were not updated\n"));
}

TEST_F(RecordedMetadataTest, RepairNeverActsThroughWhatWasSwappedInSinceTheValidation) {
  const struct {
    const char* name;
    void (*swap)(const std::string& path, const std::string& outside);
  } cases[] = {
      {"symbolic link to a file elsewhere",
       [](const std::string& path, const std::string& outside) {
         // A repair that followed the new link would change a file the database does not name. Its
         // owner, mode and attributes are compared at the end of the loop.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         MakeSymlink(outside, path);
       }},
      {"FIFO",
       [](const std::string& path, const std::string&) {
         // Opening a FIFO for reading blocks until a writer comes, unless the open is
         // non-blocking. A repair that opened the path without regard to its type would hang here.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    TestDb rows(tree / "filesystem.db");
    rows.AddMetadataSchema();
    const std::string path = tree / "state";
    const std::string outside = tree / "outside";
    WriteFile(path, kContent, 0644);
    WriteFile(outside, "not in the database\n", 0600);
    rows.AddFile(path, 0644, kContent);
    rows.SetOwner("files", path, 1000, 1000);
    // Owner, mode and attribute are all recorded with values the outside file does not have, so
    // each kind of change would be noticed there.
    rows.SetMode("files", path, 04755);
    rows.AddXattr(path, "user.origin", "factory");

    Validator validator(rows.Handle(), false);
    CaptureStdoutOf([&] { ValidateAll(validator); });
    // An assert and not an expectation: with the path missing from the list the repair would have
    // nothing to do, and the checks after the swap would prove nothing.
    ASSERT_THAT(validator.AttributesToRepair(), ElementsAre(path));
    c.swap(path, outside);
    const std::string out = CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairFiles()); });
    EXPECT_EQ(out, "Failed to repair owner or attributes on " + path + "\n");
    EXPECT_THAT(validator.AttributesToRepair(), ElementsAre(path));
    EXPECT_EQ(OwnerOf(outside), (Owner{0, 0}));
    EXPECT_EQ(PermissionsOf(outside), 0600u);
    EXPECT_EQ(XattrOf(outside, "user.origin"), std::nullopt);
  }
}

TEST_F(RecordedMetadataTest, NullColumnsRecordNothing) {
  const std::string path = P("tool");
  WriteFile(path, kContent, 0755);
  Chown(path, 1000, 1000);
  Chmod(path, 04755);
  // The rows are added without owner or mode, which leaves those columns NULL. The disk has
  // 1000:1000 and 04755, and only the nine bits, 0755, are compared.
  db.AddFile(path, 0755, kContent);
  db.AddLink(P("link"), "tool");
  MakeSymlink("tool", P("link"));
  Chown(P("link"), 1000, 1000);
  MakeFolder(P("dir"), 0755);
  Chown(P("dir"), 1000, 1000);
  db.AddDir(P("dir"), 0755);

  Validator validator(db.Handle(), true);
  const std::string out = ValidateAndRepair(validator);
  EXPECT_EQ(out, "");
  EXPECT_EQ(validator.UpdatesRequired(), 0u);
  EXPECT_EQ(OwnerOf(path), (Owner{1000, 1000}));
  EXPECT_EQ(PermissionsOf(path), 04755u);
}

TEST(RecordedTables, ViewsInPlaceOfTheOptionalTablesAreRefused) {
  for (const char* table : {"xattrs", "hardlinks"}) {
    SCOPED_TRACE(table);
    Scratch tree;
    // The metadata schema is left out on purpose: its tables would already hold these names and
    // CREATE VIEW would fail.
    TestDb rows(tree / "filesystem.db");
    std::string why;
    EXPECT_TRUE(RequirePlainTables(rows.Handle(), true, why)) << why;
    // The view offers the columns of both tables, so it could be read like either. The refusal
    // therefore rests on its being a view and not on a missing column.
    rows.Exec(std::string("CREATE VIEW ") + table +
              " AS SELECT path, path AS name, path AS value, path AS file FROM files;");
    EXPECT_FALSE(RequirePlainTables(rows.Handle(), true, why));
    EXPECT_EQ(why, std::string(table) + " is a view, not a table");
    // Another builder's database: a view of that name is never read.
    EXPECT_TRUE(RequirePlainTables(rows.Handle(), false, why)) << why;
  }
}

// A database of the first shape records no owner: a file rewritten from it
// keeps the owner and group of the regular file it replaces, and takes none
// from a link that stood there.
TEST_F(RecordedMetadataTest, RewriteFromADatabaseOfTheFirstShapeKeepsOnlyAFilesOwner) {
  const struct {
    const char* name;
    // Decides whether the owner at the path is carried over. The file case keeps 1000:1001, while
    // the link case ends with the ids of the running process, as for any new file.
    bool link;  // what stands at the path: a link, or a file of other content
    Owner after;
  } cases[] = {
      {"file", false, {1000, 1001}},
      {"link", true, {::geteuid(), ::getegid()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    TestDb rows(tree / "filesystem.db");  // no metadata columns or tables
    const std::string path = tree / "tool";
    if (c.link) {
      MakeSymlink("elsewhere", path);
    } else {
      WriteFile(path, "old\n", 0755);
    }
    // Gives the link the same owner as the file, so the two cases differ only in the kind of entry
    // that is replaced.
    Chown(path, 1000, 1001);
    rows.AddFile(path, 0755, kContent);

    Validator validator(rows.Handle(), false);
    CaptureStdoutOf([&] {
      ValidateAll(validator);
      ASSERT_TRUE(validator.RepairFiles());
    });
    EXPECT_TRUE(validator.Complete());
    EXPECT_EQ(FileContent(path), kContent);
    EXPECT_EQ(OwnerOf(path), c.after);
  }
}

// The kernel modules are repaired in a pass of their own before the rest: a
// hard link among them whose file lies outside waits for that file to be
// rewritten, or it would keep the old content under the new name.
TEST_F(RecordedMetadataTest, HardLinkInAnEarlierPassWaitsForItsFileOutsideIt) {
  MakeFolder(P("lib"));
  MakeFolder(P("lib/modules"));
  WriteFile(P("tool"), "old\n", 0755);
  // Has the same old bytes as tool but its own inode, so there is both a link to make and content
  // that must not survive.
  WriteFile(P("lib/modules/alias"), "old\n", 0755);
  db.AddDir(P("lib"), 0755);
  db.AddDir(P("lib/modules"), 0755);
  db.AddFile(P("tool"), 0755, kContent);
  db.AddFile(P("lib/modules/alias"), 0755, kContent);
  db.AddHardLink(P("lib/modules/alias"), P("tool"));

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] {
    ValidateAll(validator);
    ASSERT_TRUE(validator.RepairDirectories());
    // At this point tool still holds the old content. Linking now would tie alias to an inode that
    // tool leaves when it is written in the next call.
    ASSERT_TRUE(validator.RepairFiles(P("lib/modules/")));
    ASSERT_TRUE(validator.RepairFiles());
    ASSERT_TRUE(validator.RepairLinks());
  });
  EXPECT_TRUE(validator.Complete());
  EXPECT_EQ(FileContent(P("lib/modules/alias")), kContent);
  EXPECT_EQ(InodeOf(P("lib/modules/alias")), InodeOf(P("tool")));
  ExpectConverged();
}

// A file whose owner is to be repaired, swapped for a folder after the
// validation: the folder is not given the file's owner.
TEST_F(RecordedMetadataTest, OwnerRepairOfAFileNeverReachesAFolderSwappedIn) {
  WriteFile(P("tool"), kContent, 0755);
  db.AddFile(P("tool"), 0755, kContent);
  db.SetOwner("files", P("tool"), 1000, 1000);
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  ASSERT_THAT(validator.AttributesToRepair(), ElementsAre(P("tool")));
  ASSERT_EQ(::unlink(P("tool").c_str()), 0);
  MakeFolder(P("tool"), 0755);
  // The result is discarded because the test is about the folder and the pending list, not about
  // how the call reports the swap.
  CaptureStdoutOf([&] { (void)validator.RepairFiles(); });
  // The new folder belongs to root; 1000:1000 here would mean the repair went by the path alone
  // and did not look at what kind of entry it found.
  EXPECT_EQ(OwnerOf(P("tool")), (Owner{0, 0}));
  EXPECT_THAT(validator.AttributesToRepair(), ElementsAre(P("tool")));
}

// A folder where another file system is mounted that holds no attributes
// at all (procfs: the test's own /proc/self) has none of them: a record
// that lists none matches it, as a folder that holds none does; a listed
// attribute matches neither. Through the path and through a descriptor.
TEST(RecordedAttributes, AFileSystemWithoutAttributesHoldsNone) {
  Scratch tree;
  const std::string plain = tree / "dir";
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    std::vector<format::Xattr> listed;
    bool matches;
  };
  const Case cases[] = {
      {"none listed, none possible", "/proc/self", {}, true},
      {"an attribute listed, none possible", "/proc/self", {{"user.origin", "factory"}}, false},
      {"a capability listed, none possible", "/proc/self", {{kCapability, kCapNetRaw}}, false},
      {"none listed, none set", plain, {}, true},
      {"an attribute listed, none set", plain, {{"user.origin", "factory"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedMetadata recorded;
    // Stays true for an empty list too, so that the empty list counts as a record of having no
    // attributes.
    recorded.xattrsListed = true;
    recorded.xattrs = c.listed;
    EXPECT_EQ(XattrsMatch(c.path, recorded), c.matches);
    // The same record is compared again through an open descriptor, as both forms of XattrsMatch
    // have to give the same answer.
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(XattrsMatch(fd, recorded), c.matches);
    ::close(fd);
  }
}

}  // namespace
}  // namespace norv::upgrader::test
