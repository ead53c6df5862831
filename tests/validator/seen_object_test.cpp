// A repair that changes an existing object through a descriptor acts only
// on the object the validation saw at the entry: not on another file renamed
// over it since, nor on a file whose other names the database does not list
// (a change would reach them too). Such an entry stays open with the reason;
// a file whose other names are listed is repaired. The suite runs as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "tests/validator/validator_fixture.h"
#include "validator/seen_object.h"

namespace norv::upgrader::test {
namespace {

const std::string kContent = "listed content\n";
const std::string kOutside = "not in the database\n";

struct Paths {
  std::string entry;
  std::string outside;  // root's file, not listed
  std::string spare;    // a free name beside the entry
};

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Another name of outside renamed over the entry, as a user who owns the
// entry's folder can do with a hard link.
void RenameNameOfOutsideOver(const Paths& p) {
  ASSERT_EQ(::link(p.outside.c_str(), p.spare.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(p.spare.c_str(), p.entry.c_str()), 0) << std::strerror(errno);
}

struct SeenCase {
  const char* name;
  bool marked;                                                    // the database carries our records
  std::function<void(const Paths&, TestDb&)> setUp;               // the device and the rows
  std::function<void(const Paths& /*paths*/)> betweenValidation;  // after validation, before repair
  std::function<std::string(const Paths& /*paths*/)> reason;      // "" when the entry is repaired
  std::function<void(const Paths& /*paths*/)> expectAfter;
};

void PrintTo(const SeenCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string(const Paths& /*paths*/)> Reason(SeenCheck check) {
  return [check](const Paths& /*paths*/) { return std::string(SeenCheckReason(check)); };
}

std::string Repaired(const Paths& /*paths*/) { return ""; }

const SeenCase kCases[] = {
    {"FileBitsAfterAnotherFileWasRenamedOverIt", false,
     [](const Paths& p, TestDb& db) {
       WriteFile(p.entry, kContent, 0600);
       db.AddFile(p.entry, 0644, kContent);
     },
     RenameNameOfOutsideOver, Reason(SeenCheck::kOtherObject),
     [](const Paths& p) { EXPECT_EQ(PermissionsOf(p.outside), 0600u); }},
    {"FileOwnerAfterAnotherFileWasRenamedOverIt", true,
     [](const Paths& p, TestDb& db) {
       WriteFile(p.entry, kContent, 0644);
       db.AddFile(p.entry, 0644, kContent);
       db.SetOwner("files", p.entry, 1000, 1000);
     },
     RenameNameOfOutsideOver, Reason(SeenCheck::kOtherObject),
     [](const Paths& p) {
       EXPECT_EQ(OwnerOf(p.outside), 0u);
       EXPECT_EQ(PermissionsOf(p.outside), 0600u);
     }},
    {"DirectoryBitsAfterAnotherDirectoryWasRenamedOverIt", false,
     [](const Paths& p, TestDb& db) {
       MakeFolder(p.entry, 0700);
       MakeFolder(p.spare, 0700);
       db.AddDir(p.entry, 0755);
     },
     [](const Paths& p) {
       ASSERT_EQ(::rename(p.entry.c_str(), (p.entry + ".moved").c_str()), 0);
       ASSERT_EQ(::rename(p.spare.c_str(), p.entry.c_str()), 0);
     },
     Reason(SeenCheck::kOtherObject), [](const Paths& p) { EXPECT_EQ(PermissionsOf(p.entry), 0700u); }},
    {"RewriteAfterAnotherFileWasRenamedOverIt", false,
     [](const Paths& p, TestDb& db) {
       WriteFile(p.entry, "old\n", 0644);
       ASSERT_EQ(::chown(p.entry.c_str(), 1000, 1000), 0);
       db.AddFile(p.entry, 0644, kContent);
     },
     RenameNameOfOutsideOver, Reason(SeenCheck::kOtherObject),
     [](const Paths& p) {
       // Never given the listed content with root as its owner.
       EXPECT_EQ(InodeOf(p.entry), InodeOf(p.outside));
       EXPECT_EQ(FileContent(p.outside), kOutside);
     }},
    // Already another name of root's file when validated: a chmod would
    // change root's file too.
    {"FileBitsOfANameTheDatabaseDoesNotList", false,
     [](const Paths& p, TestDb& db) {
       ASSERT_EQ(::unlink(p.outside.c_str()), 0);
       WriteFile(p.outside, kContent, 0600);
       ASSERT_EQ(::link(p.outside.c_str(), p.entry.c_str()), 0);
       db.AddFile(p.entry, 0644, kContent);
     },
     [](const Paths& /*paths*/) {}, Reason(SeenCheck::kUnlistedNames),
     [](const Paths& p) { EXPECT_EQ(PermissionsOf(p.outside), 0600u); }},
    {"FileBitsOfAFileWhoseOtherNameIsListed", true,
     [](const Paths& p, TestDb& db) {
       WriteFile(p.entry, kContent, 0600);
       ASSERT_EQ(::link(p.entry.c_str(), p.spare.c_str()), 0);
       db.AddFile(p.entry, 0644, kContent);
       db.AddFile(p.spare, 0644, kContent);
       db.AddHardLink(p.spare, p.entry);
     },
     [](const Paths& /*paths*/) {}, Repaired,
     [](const Paths& p) {
       EXPECT_EQ(PermissionsOf(p.entry), 0644u);
       EXPECT_EQ(InodeOf(p.spare), InodeOf(p.entry));
     }},
    // The entry is to become another name of spare; root's file renamed
    // over spare since must not get the entry as a name.
    {"HardLinkAfterAnotherFileWasRenamedOverItsFile", true,
     [](const Paths& p, TestDb& db) {
       WriteFile(p.spare, kContent, 0644);
       db.AddFile(p.spare, 0644, kContent);
       db.AddFile(p.entry, 0644, kContent);
       db.AddHardLink(p.entry, p.spare);
     },
     [](const Paths& p) {
       const std::string name = p.spare + ".new";
       ASSERT_EQ(::link(p.outside.c_str(), name.c_str()), 0);
       ASSERT_EQ(::rename(name.c_str(), p.spare.c_str()), 0);
     },
     [](const Paths& p) { return "another file stands at " + p.spare + " than the validation saw there"; },
     [](const Paths& p) { EXPECT_FALSE(norv::test::Exists(p.entry)); }},
    {"HardLinkToAFileThisRunRewrote", true,
     [](const Paths& p, TestDb& db) {
       WriteFile(p.spare, "old\n", 0644);
       db.AddFile(p.spare, 0644, kContent);
       db.AddFile(p.entry, 0644, kContent);
       db.AddHardLink(p.entry, p.spare);
     },
     [](const Paths& /*paths*/) {}, Repaired,
     [](const Paths& p) {
       EXPECT_EQ(InodeOf(p.entry), InodeOf(p.spare));
       EXPECT_EQ(FileContent(p.entry), kContent);
     }},
};

class SeenObjectTest : public ValidatorFixture, public ::testing::WithParamInterface<SeenCase> {};

TEST_P(SeenObjectTest, RepairActsOnlyOnTheObjectValidated) {
  const SeenCase& c = GetParam();
  const Paths p{P("entry"), P("outside"), P("spare")};
  WriteFile(p.outside, kOutside, 0600);
  if (c.marked) {
    db.AddMetadataSchema();
  }
  c.setUp(p, db);

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  ASSERT_FALSE(validator.Complete());
  c.betweenValidation(p);
  CaptureStdoutOf([&] {
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairFiles());
    ASSERT_TRUE(validator.RepairLinks());
  });

  const std::string reason = c.reason(p);
  EXPECT_EQ(validator.RepairFailure(p.entry), reason);
  EXPECT_EQ(validator.Complete(), reason.empty());
  c.expectAfter(p);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SeenObjectTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SeenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::upgrader::test
