/*
 * Checks that a path is replaced as a whole by a new file, a symbolic link or a hard link, mostly
 * by comparing folder listings, contents, modes and inodes after the call. An AtomicFile goes
 * through Create and Write, then either Commit or Close followed by Rename, and until that last
 * step the target keeps its old content. A failure has to leave its reason in errno and no
 * temporary name in the folder. The fixtures work in a scratch folder, root_, and the link tests
 * begin with a file and a folder that must come through unchanged.
 */
#include "common/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fdio.h"
#include "tests/support/scratch_test.h"
#include "tests/support/umask_guard.h"

namespace norv::io {
namespace {

using norv::test::FileContent;
using norv::test::LinkTargetOf;
using norv::test::ListFolder;
using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::WriteFile;

using Names = std::vector<std::string>;

class AtomicFileTest : public norv::test::ScratchTest {
 protected:
  // Writes content through an AtomicFile and commits it.
  static bool Replace(const std::string& target, const std::string& content, bool durable, mode_t mode = 0644) {
    AtomicFile file;
    // The chain stops at the first step that fails. The file object dies on return, so a temporary
    // that was never committed goes with it.
    return file.Create(target, mode) && file.Write(content.data(), content.size()) && file.Commit(durable);
  }
};

using test::UmaskGuard;

// The parameter is the durable argument of Commit, so each test here runs once without syncing and
// once with it.
class AtomicFileCommitTest : public AtomicFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AtomicFileCommitTest, ReplacesLongerFileAndLeavesNoTemporary) {
  // The old content is far longer than the new: writing "new" over it in place without truncation
  // would leave 4997 old bytes behind.
  WriteFile(Path("target"), std::string(5000, 'o'));
  ASSERT_TRUE(Replace(Path("target"), "new", GetParam()));
  EXPECT_EQ(FileContent(Path("target")), "new");
  // The whole listing is compared, so a leftover temporary would show up as a second name.
  EXPECT_EQ(ListFolder(root_), Names{"target"});
}

TEST_P(AtomicFileCommitTest, CreatesMissingTarget) {
  // Empty content means a Write of zero bytes, which has to count as success and still produce a
  // file.
  ASSERT_TRUE(Replace(Path("target"), "", GetParam()));
  EXPECT_EQ(FileContent(Path("target")), "");
  EXPECT_EQ(ListFolder(root_), Names{"target"});
}

INSTANTIATE_TEST_SUITE_P(DurableOrNot, AtomicFileCommitTest, ::testing::Bool());

TEST_F(AtomicFileTest, TargetUntouchedUntilCommit) {
  WriteFile(Path("target"), "old");
  AtomicFile file;
  ASSERT_TRUE(file.Create(Path("target"), 0644));
  ASSERT_TRUE(file.Write("new ", 4));
  // Consecutive writes append: 4 bytes and 7 bytes make the 11 of "new content".
  ASSERT_TRUE(file.Write("content", 7));

  // The temporary has to be in the target's own folder, because rename cannot move a file to
  // another file system.
  EXPECT_EQ(DirectoryOf(file.TempPath()), root_);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the path begins with this prefix.
  EXPECT_EQ(file.TempPath().rfind(Path(".target."), 0), 0u) << file.TempPath();
  EXPECT_EQ(file.TargetPath(), Path("target"));
  EXPECT_EQ(FileContent(Path("target")), "old");
  // Two names at this point: the old target and the temporary beside it.
  EXPECT_EQ(ListFolder(root_).size(), 2u);

  ASSERT_TRUE(file.Commit(true));
  // An empty path tells the caller that no temporary is left to look at or remove.
  EXPECT_TRUE(file.TempPath().empty());
  EXPECT_EQ(FileContent(Path("target")), "new content");
  EXPECT_EQ(ListFolder(root_), Names{"target"});
}

// Close keeps the temporary file and leaves the target; Rename alone puts it
// in place, once.
TEST_F(AtomicFileTest, CloseKeepsTemporaryUntilRename) {
  WriteFile(Path("target"), "old");
  AtomicFile file;
  ASSERT_TRUE(file.Create(Path("target"), 0644));
  // Rename insists on a preceding Close. The refusal must not spoil the object, since the same
  // file is written, closed and renamed below.
  EXPECT_FALSE(file.Rename());  // still open
  EXPECT_EQ(errno, EBADF);
  ASSERT_TRUE(file.Write("new", 3));
  ASSERT_TRUE(file.Close());
  // A second Close reports false but does not discard the temporary, whose content is read next.
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(FileContent(file.TempPath()), "new");
  EXPECT_EQ(FileContent(Path("target")), "old");

  ASSERT_TRUE(file.Rename());
  EXPECT_EQ(FileContent(Path("target")), "new");
  EXPECT_EQ(ListFolder(root_), Names{"target"});
  // The temporary name was used up by the first Rename, so a repeat has to fail and leave the new
  // target as it is.
  EXPECT_FALSE(file.Rename());
  EXPECT_EQ(FileContent(Path("target")), "new");
}

TEST_F(AtomicFileTest, ClosedButNotRenamedIsRemoved) {
  WriteFile(Path("target"), "old");
  {
    // The inner scope ends the object's life before the checks, so they see what the destructor
    // leaves. Close gives up the descriptor, not the duty to remove the temporary.
    AtomicFile file;
    ASSERT_TRUE(file.Create(Path("target"), 0644));
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Close());
  }
  EXPECT_EQ(FileContent(Path("target")), "old");
  EXPECT_EQ(ListFolder(root_), Names{"target"});
}

TEST_F(AtomicFileTest, FailedRenameRemovesTemporaryAndKeepsErrno) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("dir/inside"), "kept");
  AtomicFile file;
  // Create succeeds although the target is a folder; the clash comes to light only at the rename.
  ASSERT_TRUE(file.Create(Path("dir"), 0644));
  ASSERT_TRUE(file.Close());
  EXPECT_FALSE(file.Rename());  // a file never replaces a folder
  // The temporary is already gone by now, so this also shows that removing it did not overwrite
  // the errno of the failed rename.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(file.TempPath().empty());
  EXPECT_EQ(ListFolder(root_), Names{"dir"});
  EXPECT_EQ(FileContent(Path("dir/inside")), "kept");
}

TEST_F(AtomicFileTest, ModeIsRequestLessUmaskNotOldBits) {
  // The umask clears group write and all bits for others: 0755 less 027 gives 0750. The old file's
  // 0600 must play no part in the result.
  UmaskGuard umask(027);
  WriteFile(Path("target"), "old", 0600);
  ASSERT_TRUE(Replace(Path("target"), "new", false, 0755));
  struct stat st {};
  ASSERT_EQ(::stat(Path("target").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission, set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(AtomicFileTest, GivingUpKeepsOldContent) {
  // Ways to end without a commit. The empty "destructor" entry leaves the work to the end of the
  // scope below, and the last entry starts a second file while the first is still pending, which
  // must drop the first temporary.
  static const struct {
    const char* how;
    void (*giveUp)(AtomicFile&);
  } cases[] = {
      {"Abandon", [](AtomicFile& file) { file.Abandon(); }},
      {"destructor", [](AtomicFile&) {}},
      {"Create again elsewhere", [](AtomicFile& file) { ASSERT_TRUE(file.Create(file.TargetPath() + "2", 0644)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    WriteFile(Path("target"), "old");
    {
      AtomicFile file;
      ASSERT_TRUE(file.Create(Path("target"), 0644));
      ASSERT_TRUE(file.Write("new", 3));
      c.giveUp(file);
    }
    EXPECT_EQ(FileContent(Path("target")), "old");
    // After the last entry this also shows that "target2" never appeared and that neither of the
    // two temporaries stayed.
    EXPECT_EQ(ListFolder(root_), Names{"target"});
  }
}

TEST_F(AtomicFileTest, FailedCommitRemovesTemporaryAndKeepsErrno) {
  MakeFolder(Path("target"));
  WriteFile(Path("target/inside"), "kept");
  AtomicFile file;
  // As with Rename, the folder at the target is no obstacle to Create or Write, so the failure has
  // to be handled at the last step.
  ASSERT_TRUE(file.Create(Path("target"), 0644));
  ASSERT_TRUE(file.Write("new", 3));
  // Cleared so that the value checked below can only come from Commit.
  errno = 0;
  EXPECT_FALSE(file.Commit(true));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(file.TempPath().empty());
  EXPECT_EQ(ListFolder(root_), Names{"target"});
  EXPECT_EQ(FileContent(Path("target/inside")), "kept");
}

// The link at the target path is replaced by the new file; whatever it named
// is not written, not even created.
TEST_F(AtomicFileTest, LinkAtTargetIsReplacedNotFollowed) {
  // The link names an existing file, then nothing.
  for (const char* linkTarget : {"victim", "absent"}) {
    SCOPED_TRACE(linkTarget);
    // Written afresh each round, so damage done in one round cannot hide in the next.
    WriteFile(Path("victim"), "victim");
    ::unlink(Path("target").c_str());
    // symlink fails if the name exists, so the target left by the round before is unlinked first;
    // in the first round that unlink finds nothing, which is fine.
    MakeSymlink(Path(linkTarget), Path("target"));
    ASSERT_TRUE(Replace(Path("target"), "new", true));
    struct stat st {};
    // lstat looks at the name itself. stat would follow a surviving link to "victim" and report a
    // regular file there too.
    ASSERT_EQ(::lstat(Path("target").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(FileContent(Path("target")), "new");
    EXPECT_EQ(FileContent(Path("victim")), "victim");
    // "absent" missing from the list shows that the dangling link was not used to create the file
    // it named.
    EXPECT_EQ(ListFolder(root_), (Names{"target", "victim"}));
  }
}

TEST_F(AtomicFileTest, CreateFailsWithoutUsableDirectory) {
  WriteFile(Path("file"), "x");
  // The folder is missing, or is a regular file, or the target ends in a slash and so gives no
  // file name. The last one yields EINVAL although "dir" was never made.
  static const struct {
    const char* target;
    int error;
  } cases[] = {
      {"missing/target", ENOENT},
      {"file/target", ENOTDIR},
      {"dir/", EINVAL},
  };
  for (const auto& c : cases) {
    AtomicFile file;
    errno = 0;
    EXPECT_FALSE(file.Create(Path(c.target), 0644)) << c.target;
    EXPECT_EQ(errno, c.error) << c.target;
    EXPECT_TRUE(file.TempPath().empty()) << c.target;
    // After a failed Create the object holds no open file, so Write and Commit must refuse instead
    // of using a stale descriptor.
    errno = 0;
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(file.Commit(false));
  }
  EXPECT_EQ(ListFolder(root_), Names{"file"});
}

TEST_F(AtomicFileTest, CommitOnlyOnce) {
  AtomicFile file;
  ASSERT_TRUE(file.Create(Path("target"), 0644));
  // Nothing was written, yet the commit is valid and leaves an empty target.
  ASSERT_TRUE(file.Commit(false));
  errno = 0;
  EXPECT_FALSE(file.Commit(false));
  // The first Commit gave up the descriptor, so the object acts like one that was never created
  // until Create is called again.
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(file.Write("x", 1));
  EXPECT_EQ(ListFolder(root_), Names{"target"});
}

TEST_F(AtomicFileTest, ConcurrentWritersGetTheirOwnTemporaries) {
  AtomicFile first;
  AtomicFile second;
  ASSERT_TRUE(first.Create(Path("target"), 0644));
  ASSERT_TRUE(second.Create(Path("target"), 0644));
  // With a shared temporary name the two writers would mix their bytes or take away each other's
  // file.
  EXPECT_NE(first.TempPath(), second.TempPath());
  ASSERT_TRUE(first.Write("first", 5));
  ASSERT_TRUE(second.Write("second", 6));
  // The commits follow one another and the later rename wins whole: the result is "second", with
  // no trace of "first".
  ASSERT_TRUE(first.Commit(false));
  ASSERT_TRUE(second.Commit(false));
  EXPECT_EQ(FileContent(Path("target")), "second");
  EXPECT_EQ(ListFolder(root_), Names{"target"});
}

// A temporary name longer than NAME_MAX would make every create fail.
TEST_F(AtomicFileTest, LongestFileNameStillWorks) {
  // 255 bytes is the most Linux allows for one name. A temporary name that adds a dot in front and
  // a suffix cannot hold all of it, so the name part has to be cut.
  std::string name(255, 'n');
  ASSERT_TRUE(Replace(Path(name), "long", true));
  EXPECT_EQ(FileContent(Path(name)), "long");
  EXPECT_EQ(ListFolder(root_), Names{name});
}

TEST_F(AtomicFileTest, RelativeTargetStaysInWorkingDirectory) {
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the results are judged.
  std::vector<char> cwd(4096);
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  AtomicFile file;
  // Results are only collected here. A failing ASSERT returns from the test at once and would
  // leave later tests running inside the scratch folder.
  bool created = file.Create("relative", 0644);
  std::string tempPath = file.TempPath();
  bool committed = created && file.Write("r", 1) && file.Commit(true);
  ASSERT_EQ(::chdir(cwd.data()), 0);

  ASSERT_TRUE(created);
  // A bare name gives a bare temporary path with no folder in front, so it is valid only while the
  // working directory stays the same.
  EXPECT_EQ(tempPath.rfind(".relative.", 0), 0u) << tempPath;
  EXPECT_TRUE(committed);
  EXPECT_EQ(FileContent(Path("relative")), "r");
  EXPECT_EQ(ListFolder(root_), Names{"relative"});
}

// Owner, group and exact bits go on the temporary before the rename, open or
// closed, and a later chown cannot strip the set-id bits.
TEST_F(AtomicFileTest, OwnerAndModeAreSetBeforeTheRename) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file away needs root";
  }
  // This umask would cut 0755 down to 0700, so finding the full bits later shows that the mode was
  // set explicitly and not left to file creation.
  UmaskGuard umask(077);
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "kept by Close" : "still open");
    AtomicFile file;
    ASSERT_TRUE(file.Create(Path("target"), 0600));
    ASSERT_TRUE(file.Write("new", 3));
    if (closeFirst) {
      ASSERT_TRUE(file.Close());
    }
    // 06755 is set-user-ID (04000) and set-group-ID (02000) on top of 0755. Owner and group
    // numbers differ so that a mix-up of the two would show.
    ASSERT_TRUE(file.SetOwnerAndMode(1000, 1001, 06755));
    struct stat st {};
    ASSERT_EQ(::lstat(file.TempPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    // An open file goes through Commit, which also closes it; a closed one needs only the rename.
    // The second round replaces the target left by the first.
    ASSERT_TRUE(closeFirst ? file.Rename() : file.Commit(false));
    ASSERT_EQ(::lstat(Path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    EXPECT_EQ(st.st_uid, 1000u);
  }
}

TEST_F(AtomicFileTest, TemporaryAndTargetAreSeenFromTheDirectory) {
  WriteFile(Path("target"), "old");
  AtomicFile file;
  UniqueFd reader;
  struct stat st {};
  errno = 0;
  // Before Create there is neither a temporary nor a known folder, so both queries have to fail.
  EXPECT_FALSE(file.OpenTemporary(reader));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(file.TargetStatus(st));
  ASSERT_TRUE(file.Create(Path("target"), 0644));
  ASSERT_TRUE(file.Write("new", 3));
  ASSERT_TRUE(file.Close());
  ASSERT_TRUE(file.OpenTemporary(reader));
  char text[4] = {};
  // The buffer has room for four bytes and starts zeroed, so the three bytes read stay terminated
  // for the string comparison.
  EXPECT_EQ(::read(reader.Get(), text, sizeof text), 3);
  EXPECT_STREQ(text, "new");
  ASSERT_TRUE(file.TargetStatus(st));
  EXPECT_EQ(st.st_size, 3);
  // A link put where the temporary was is not read through.
  const std::string tempPath = file.TempPath();
  ASSERT_EQ(::unlink(tempPath.c_str()), 0);
  ASSERT_EQ(::symlink(Path("target").c_str(), tempPath.c_str()), 0);
  EXPECT_FALSE(file.OpenTemporary(reader));
  // ELOOP is what open gives when told not to follow a link in the last part of the path.
  EXPECT_EQ(errno, ELOOP);
}

// The directory is found without following a link of another user.
TEST_F(AtomicFileTest, CreateRefusesAnotherUsersLinkOnTheWay) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "links of another user can only be made as root";
  }
  MakeFolder(Path("real"));
  MakeSymlink(Path("real"), Path("theirs"));
  // lchown changes the link itself; chown would follow it and give away the folder "real" instead.
  ASSERT_EQ(::lchown(Path("theirs").c_str(), 65534, 65534), 0);
  MakeSymlink(Path("real"), Path("mine"));
  AtomicFile file;
  errno = 0;
  EXPECT_FALSE(file.Create(Path("theirs/target"), 0644));
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  // The link function finds its folder under the same rule, so it refuses the same way.
  EXPECT_FALSE(ReplaceWithSymlink(Path("theirs/link"), "x"));
  EXPECT_EQ(errno, EPERM);
  // The object is usable again after its failed Create. A link owned by the user running the test
  // is followed, so the file lands in "real".
  ASSERT_TRUE(file.Create(Path("mine/target"), 0644));
  ASSERT_TRUE(file.Commit(true));
  // Both refused calls would have left something in this folder had they followed the link.
  EXPECT_EQ(ListFolder(Path("real")), Names{"target"});
}

// Sets up the bystanders: a link wrongly followed would change "file" or drop something into
// "dir". The base SetUp has to be called explicitly because this override hides it.
class ReplaceWithSymlinkTest : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    WriteFile(Path("file"), "file content");
    MakeFolder(Path("dir"));
    WriteFile(Path("dir/inside"), "inside");
  }
};

TEST_F(ReplaceWithSymlinkTest, ReplacesAnyNonDirectory) {
  static const struct {
    const char* what;
    // A plain function pointer cannot capture anything, so the fixture is handed in as an
    // argument.
    void (*make)(const ReplaceWithSymlinkTest&);
  } cases[] = {
      {"nothing", [](const ReplaceWithSymlinkTest&) {}},
      {"regular file", [](const ReplaceWithSymlinkTest& t) { WriteFile(t.Path("path"), "old"); }},
      {"link to file", [](const ReplaceWithSymlinkTest& t) { MakeSymlink("file", t.Path("path")); }},
      {"link to directory", [](const ReplaceWithSymlinkTest& t) { MakeSymlink("dir", t.Path("path")); }},
      {"dangling link", [](const ReplaceWithSymlinkTest& t) { MakeSymlink("nowhere", t.Path("path")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("path").c_str());
    c.make(*this);
    // The link text names nothing that exists; it is stored as given and not checked.
    ASSERT_TRUE(ReplaceWithSymlink(Path("path"), "new/target.so.0"));
    EXPECT_EQ(LinkTargetOf(Path("path")), "new/target.so.0");
    EXPECT_EQ(ListFolder(root_), (Names{"dir", "file", "path"}));
    // In the "link to directory" round, following the old link would put the new one inside "dir".
    EXPECT_EQ(ListFolder(Path("dir")), Names{"inside"});
    EXPECT_EQ(FileContent(Path("file")), "file content");
  }
}

TEST_F(ReplaceWithSymlinkTest, LeavesDirectoryInPlace) {
  MakeFolder(Path("empty"));
  // A folder is refused even when it is empty and could have been removed. The trailing slash
  // gives EINVAL although "dir" exists here.
  static const struct {
    const char* path;
    int error;
  } cases[] = {
      {"dir", EISDIR},
      {"empty", EISDIR},
      {"dir/", EINVAL},
      {"missing/link", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(ReplaceWithSymlink(Path(c.path), "file")) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_EQ(ListFolder(root_), (Names{"dir", "empty", "file"}));
  EXPECT_EQ(ListFolder(Path("dir")), Names{"inside"});
}

TEST_F(ReplaceWithSymlinkTest, GivesTheLinkItsOwnerBeforeItAppears) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "owners can only be given away as root";
  }
  WriteFile(Path("path"), "old");
  ASSERT_TRUE(ReplaceWithSymlink(Path("path"), "file", 1000, 1001));
  struct stat link {};
  struct stat file {};
  ASSERT_EQ(::lstat(Path("path").c_str(), &link), 0);
  ASSERT_EQ(::lstat(Path("file").c_str(), &file), 0);
  // The checks use lstat, so type and owner are those of the link and not of the file it names.
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_uid, 1000u);
  EXPECT_EQ(link.st_gid, 1001u);
  EXPECT_EQ(file.st_uid, ::geteuid());  // the link's target is not touched
  EXPECT_EQ(ListFolder(root_), (Names{"dir", "file", "path"}));
}

class ReplaceWithHardLinkTest : public ReplaceWithSymlinkTest {
 protected:
  // Reads the inode of the name itself, so a symbolic link never passes for the file it points to.
  // If lstat fails, the failure is recorded and 0 returned.
  ino_t InodeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(Path(name).c_str(), &st), 0) << name;
    return st.st_ino;
  }
};

TEST_F(ReplaceWithHardLinkTest, ReplacesAnyNonDirectoryWithAnotherName) {
  // In the "a copy" round only the inode can tell the result from the old file. In "already
  // linked" both names already share one inode, and rename then does nothing and keeps both, so
  // the temporary name has to be removed separately.
  static const struct {
    const char* what;
    void (*make)(const ReplaceWithSymlinkTest&);
  } cases[] = {
      {"nothing", [](const ReplaceWithSymlinkTest&) {}},
      {"a copy", [](const ReplaceWithSymlinkTest& t) { WriteFile(t.Path("path"), "file content"); }},
      {"link to the file", [](const ReplaceWithSymlinkTest& t) { MakeSymlink("file", t.Path("path")); }},
      {"already linked",
       [](const ReplaceWithSymlinkTest& t) { ASSERT_EQ(::link(t.Path("file").c_str(), t.Path("path").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("path").c_str());
    c.make(*this);
    ASSERT_TRUE(ReplaceWithHardLink(Path("path"), Path("file")));
    EXPECT_EQ(InodeOf("path"), InodeOf("file"));
    EXPECT_EQ(ListFolder(root_), (Names{"dir", "file", "path"}));  // no temporary name left
  }
}

TEST_F(ReplaceWithHardLinkTest, RefusesWhatIsNoRegularFileAndLeavesThePath) {
  MakeSymlink("file", Path("symlink"));
  WriteFile(Path("path"), "old");
  static const struct {
    const char* path;
    const char* existing;
    int error;
  } cases[] = {
      {"path", "symlink", EINVAL},  // never followed
      {"path", "dir", EINVAL},
      {"path", "missing", ENOENT},
      {"dir", "file", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.existing);
    errno = 0;
    EXPECT_FALSE(ReplaceWithHardLink(Path(c.path), Path(c.existing)));
    EXPECT_EQ(errno, c.error);
  }
  // Three of the refusals aimed at "path", so its old content shows that the existing file is
  // checked before the name is replaced.
  EXPECT_EQ(FileContent(Path("path")), "old");
  EXPECT_EQ(ListFolder(root_), (Names{"dir", "file", "path", "symlink"}));
  EXPECT_EQ(ListFolder(Path("dir")), Names{"inside"});
}

TEST_F(ReplaceWithHardLinkTest, LinksOnlyTheFileExpected) {
  WriteFile(Path("path"), "old");
  struct stat file {};
  ASSERT_EQ(::lstat(Path("file").c_str(), &file), 0);
  struct stat other = file;
  // The device stays equal and only the inode differs, which must be enough for a refusal.
  other.st_ino = file.st_ino + 1;  // another file renamed over "file" since it was looked at
  errno = 0;
  EXPECT_FALSE(ReplaceWithHardLink(Path("path"), Path("file"), &other));
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(FileContent(Path("path")), "old");
  EXPECT_EQ(ListFolder(root_), (Names{"dir", "file", "path"}));
  // With the true status of "file" the same call succeeds, so the refusal above came from the
  // comparison alone.
  ASSERT_TRUE(ReplaceWithHardLink(Path("path"), Path("file"), &file));
  EXPECT_EQ(InodeOf("path"), file.st_ino);
}

// ReplaceFile: the exact mode whatever the umask, one missing folder made
// with 0755, an existing folder's mode left alone, and nothing made when
// more than one level is missing.
TEST_F(AtomicFileTest, ReplaceFileMakesOneMissingFolderWithExactModes) {
  // Under this umask plain creation would give 0700 for the folder and 0600 for the file, so the
  // modes below must be set explicitly.
  const UmaskGuard umask(077);
  ASSERT_TRUE(ReplaceFile(Path("made/record"), "first\n", 0644));
  struct stat st {};
  ASSERT_EQ(::lstat(Path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(Path("made/record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(FileContent(Path("made/record")), "first\n");

  // 0700 differs from the 0755 used for a new folder, so a second call that set the mode again
  // would be noticed.
  ASSERT_EQ(::chmod(Path("made").c_str(), 0700), 0);
  ASSERT_TRUE(ReplaceFile(Path("made/record"), "second\n", 0600));
  ASSERT_EQ(::lstat(Path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(Path("made/record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FileContent(Path("made/record")), "second\n");
  EXPECT_EQ(ListFolder(Path("made")), Names{"record"});

  errno = 0;
  EXPECT_FALSE(ReplaceFile(Path("two/levels/record"), "x", 0644));
  EXPECT_EQ(errno, ENOENT);
  // "two" is missing from the list, so the refused call did not leave half a path behind.
  EXPECT_EQ(ListFolder(root_), Names{"made"});
}

// A link at the target is replaced, never written through.
TEST_F(AtomicFileTest, ReplaceFileFollowsNoLinkAtTheTarget) {
  MakeFolder(Path("folder"));
  WriteFile(Path("victim"), "victim");
  MakeSymlink(Path("victim"), Path("folder/record"));
  ASSERT_TRUE(ReplaceFile(Path("folder/record"), "new", 0644));
  struct stat st {};
  // Without following, so a link left in place would fail the regular-file check below.
  ASSERT_EQ(::lstat(Path("folder/record").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(FileContent(Path("folder/record")), "new");
  EXPECT_EQ(FileContent(Path("victim")), "victim");
}

}  // namespace
}  // namespace norv::io
