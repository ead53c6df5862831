#include "common/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_test.h"

namespace norv::io {
namespace {

using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::WriteFile;

constexpr uid_t kOtherUser = 65534;

// A tree with real folders, links of this process's user and links of
// another user (made by chown, so these cases need root):
//   real/inner/file       the folders and a file the walks should reach
//   mine -> real          a link of our own
//   theirs -> real        another user's link
//   mine-to-theirs -> theirs
//   loop -> loop
class SafePathTest : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "links of another user can only be made as root";
    }
    MakeFolder(Path("real"));
    MakeFolder(Path("real/inner"));
    WriteFile(Path("real/inner/file"), "content");
    MakeSymlink("real", Path("mine"));
    MakeSymlink(Path("real"), Path("theirs"));
    ASSERT_EQ(::lchown(Path("theirs").c_str(), kOtherUser, kOtherUser), 0);
    MakeSymlink("theirs", Path("mine-to-theirs"));
    MakeSymlink("loop", Path("loop"));
    MakeSymlink("real/inner/file", Path("file-link"));
  }

  // The inode an open descriptor stands for, to compare with a path's.
  static ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(SafePathTest, ParentIsFoundThroughOwnLinksOnly) {
  static const struct {
    const char* path;    // under the tree
    const char* parent;  // what the parent must be, under the tree; nullptr: refused
    int error;
  } cases[] = {
      {"real/inner/file", "real/inner", 0},
      {"mine/inner/file", "real/inner", 0},
      {"real/inner/../inner/file", "real/inner", 0},
      {"real/./inner//file", "real/inner", 0},
      // The last component is never looked at, link or not.
      {"real/inner/missing", "real/inner", 0},
      {"file-link", ".", 0},
      {"theirs/inner/file", nullptr, EPERM},
      {"mine-to-theirs/inner/file", nullptr, EPERM},
      {"loop/file", nullptr, ELOOP},
      {"missing/file", nullptr, ENOENT},
      {"real/inner/file/below", nullptr, ENOTDIR},
      {"real/", nullptr, EINVAL},
      {"real/..", nullptr, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueFd parent(-1);
    std::string leaf = "untouched";
    errno = 0;
    const bool opened = OpenParentDirectory(Path(c.path), parent, leaf);
    if (c.parent == nullptr) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(errno, c.error);
      EXPECT_FALSE(parent.Valid());
      EXPECT_EQ(leaf, "untouched");
      continue;
    }
    ASSERT_TRUE(opened) << std::strerror(errno);
    EXPECT_EQ(InodeOf(parent.Get()), InodeOf(Path(c.parent)));
    const std::string path = c.path;
    EXPECT_EQ(leaf, path.substr(path.rfind('/') + 1));
  }
}

// The system reads a path up to its first NUL; so does the walk, or it would
// act on another file than the one stat and lstat describe.
TEST_F(SafePathTest, PathEndsAtItsFirstNul) {
  const std::string path = Path("real/inner/file") + std::string("\0/../mine/x", 11);
  UniqueFd parent;
  std::string leaf;
  ASSERT_TRUE(OpenParentDirectory(path, parent, leaf));
  EXPECT_EQ(InodeOf(parent.Get()), InodeOf(Path("real/inner")));
  EXPECT_EQ(leaf, "file");
  UniqueFd file;
  EXPECT_TRUE(OpenRegularFileNoFollow(path, file));
  UniqueFd directory;
  ASSERT_TRUE(OpenDirectoryNoFollow(Path("real/inner") + std::string("\0/x", 3), directory));
  EXPECT_EQ(InodeOf(directory.Get()), InodeOf(Path("real/inner")));
}

TEST_F(SafePathTest, RootAndRelativePathsWork) {
  UniqueFd parent;
  std::string leaf;
  ASSERT_TRUE(OpenParentDirectory("/etc", parent, leaf));
  EXPECT_EQ(InodeOf(parent.Get()), InodeOf("/"));
  EXPECT_EQ(leaf, "etc");

  std::vector<char> cwd(4096);
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(::chdir(Path("real").c_str()), 0);
  const bool opened = OpenParentDirectory("inner/file", parent, leaf);
  ASSERT_EQ(::chdir(cwd.data()), 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(InodeOf(parent.Get()), InodeOf(Path("real/inner")));
}

TEST_F(SafePathTest, DirectoryAtALinkIsNeverOpened) {
  static const struct {
    const char* path;
    const char* opens;  // nullptr: refused
  } cases[] = {
      {"real/inner", "real/inner"}, {"mine/inner", "real/inner"}, {"mine", nullptr},    {"theirs", nullptr},
      {"theirs/inner", nullptr},    {"real/inner/file", nullptr}, {"missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueFd directory;
    const bool opened = OpenDirectoryNoFollow(Path(c.path), directory);
    if (c.opens == nullptr) {
      EXPECT_FALSE(opened);
      EXPECT_FALSE(directory.Valid());
      continue;
    }
    ASSERT_TRUE(opened) << std::strerror(errno);
    EXPECT_EQ(InodeOf(directory.Get()), InodeOf(Path(c.opens)));
    // Opened for reading: it can be changed and synced through.
    EXPECT_EQ(::fsync(directory.Get()), 0);
  }
}

TEST_F(SafePathTest, RegularFileOnlyWithoutFollowingTheLastLink) {
  ASSERT_EQ(::mkfifo(Path("real/fifo").c_str(), 0600), 0);
  static const struct {
    const char* path;
    bool opens;
    int error;
  } cases[] = {
      {"real/inner/file", true, 0},
      {"mine/inner/file", true, 0},
      {"file-link", false, ELOOP},
      {"theirs/inner/file", false, EPERM},
      {"real/inner", false, EINVAL},
      // Refused without blocking on a writer that never comes.
      {"real/fifo", false, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueFd file;
    errno = 0;
    EXPECT_EQ(OpenRegularFileNoFollow(Path(c.path), file), c.opens);
    EXPECT_EQ(file.Valid(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

// As the kernel: a walk follows at most 40 links, however they are nested.
TEST_F(SafePathTest, ChainOfFortyOwnLinksResolvesAndOneMoreIsALoop) {
  // The budget is for the chain alone: no link on the way to the tree.
  std::vector<char> real(PATH_MAX);
  ASSERT_NE(::realpath(Path("real").c_str(), real.data()), nullptr);
  ASSERT_EQ(std::string(real.data()), Path("real"));
  const struct {
    int links;
    int error;  // 0: resolves
  } cases[] = {{40, 0}, {41, ELOOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    const std::string stem = "chain" + std::to_string(c.links) + "-";
    for (int i = 1; i <= c.links; ++i) {
      MakeSymlink(i == c.links ? "real" : stem + std::to_string(i + 1), Path(stem + std::to_string(i)));
    }
    UniqueFd parent(-1);
    std::string leaf;
    errno = 0;
    const bool opened = OpenParentDirectory(Path(stem + "1/inner/file"), parent, leaf);
    if (c.error != 0) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_TRUE(opened) << std::strerror(errno);
    EXPECT_EQ(InodeOf(parent.Get()), InodeOf(Path("real/inner")));
    EXPECT_EQ(leaf, "file");
  }
}

// The last link is followed when its owner may be trusted, to what it
// leads to, and its target's links by the same rule.
TEST_F(SafePathTest, LastLinkIsFollowedOnlyWhenTrusted) {
  ASSERT_EQ(::mkfifo(Path("real/fifo").c_str(), 0600), 0);
  MakeSymlink("real/fifo", Path("fifo-link"));
  MakeSymlink("real/inner", Path("inner-link"));
  MakeSymlink("inner-link", Path("chain"));
  MakeSymlink(Path("real/inner"), Path("absolute"));
  MakeSymlink("real/inner/../inner", Path("up"));
  MakeSymlink("real/none", Path("dangling"));
  MakeSymlink("../../theirs", Path("real/inner/to-theirs"));
  static const struct {
    const char* path;
    bool directory;
    const char* opens;  // nullptr: refused with error
    int error;
  } cases[] = {
      {"real/inner", true, "real/inner", 0},
      {"inner-link", true, "real/inner", 0},
      {"chain", true, "real/inner", 0},
      {"absolute", true, "real/inner", 0},
      {"up", true, "real/inner", 0},
      {"mine", true, "real", 0},
      {"file-link", false, "real/inner/file", 0},
      {"mine/inner/file", false, "real/inner/file", 0},
      {"theirs", true, nullptr, EPERM},
      {"mine-to-theirs", true, nullptr, EPERM},
      {"real/inner/to-theirs", true, nullptr, EPERM},
      {"theirs/inner", true, nullptr, EPERM},
      {"loop", true, nullptr, ELOOP},
      {"dangling", true, nullptr, ENOENT},
      {"file-link", true, nullptr, ENOTDIR},
      {"inner-link", false, nullptr, EINVAL},
      // Refused without blocking on a writer that never comes.
      {"fifo-link", false, nullptr, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.directory ? " as a directory" : " as a file"));
    UniqueFd fd;
    errno = 0;
    const bool opened = c.directory ? OpenDirectoryFollowingTrusted(Path(c.path), fd)
                                    : OpenRegularFileFollowingTrusted(Path(c.path), fd);
    if (c.opens == nullptr) {
      EXPECT_FALSE(opened);
      EXPECT_FALSE(fd.Valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      continue;
    }
    ASSERT_TRUE(opened) << std::strerror(errno);
    EXPECT_EQ(InodeOf(fd.Get()), InodeOf(Path(c.opens)));
    // Opened for reading, not as a path: it can be changed through.
    EXPECT_EQ(::fsync(fd.Get()), 0);
  }
}

}  // namespace
}  // namespace norv::io
