/*
 * Runs the private folder calls on real folders: one is made in the first acceptable parent, a
 * file is read back under a size limit, and the folder is removed with its files. The first two
 * tests reach MakePrivateFolderIn through Make; the third builds its folder by hand, so reading is
 * checked apart from creation.
 */
#include "device/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_test.h"
#include "tests/support/umask_guard.h"

namespace norv::upgrader {
namespace {

using Names = std::vector<std::string>;

class PrivateFolderTest : public test::ScratchTest {
 protected:
  bool Make(const std::vector<std::string>& parents, std::string& folder, std::string& reason) {
    std::vector<const char*> texts;
    texts.reserve(parents.size());
    for (const std::string& parent : parents) {
      // These pointers borrow the strings in parents, which must stay unchanged until the call
      // below returns.
      texts.push_back(parent.c_str());
    }
    return MakePrivateFolderIn(texts.data(), texts.size(), folder, reason);
  }
};

// The folder is made in the first usable parent, 0700 whatever the umask.
TEST_F(PrivateFolderTest, IsMadeWithMode0700InTheFirstUsableParent) {
  const test::UmaskGuard umask(0);
  MakeDirectory("open", 0777);  // others may rename its entries
  // The sticky bit keeps other users from renaming or deleting entries they do not own, which
  // makes this world-writable parent usable where "open" is not.
  MakeDirectory("sticky", 01777);
  MakeDirectory("plain", 0755);
  const struct {
    Names parents;
    std::string chosen;
  } cases[] = {
      {{Path("plain"), Path("sticky")}, Path("plain")},
      {{Path("missing"), Path("sticky")}, Path("sticky")},
      {{Path("open"), Path("plain")}, Path("plain")},
  };
  for (const auto& c : cases) {
    std::string folder;
    std::string reason;
    ASSERT_TRUE(Make(c.parents, folder, reason)) << reason;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the name is left open.
    EXPECT_EQ(folder.rfind(c.chosen + "/.result.", 0), 0u) << folder;
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    RemovePrivateFolderAndFiles(folder);
    EXPECT_NE(::lstat(folder.c_str(), &info), 0) << folder << " was left";
  }
}

TEST_F(PrivateFolderTest, RefusesParentsOthersCanChangeOrThatAreLinks) {
  MakeDirectory("open", 0777);
  // The umask cuts the mode given to mkdir (0777 under 022 becomes 0755) but not the one given to
  // chmod, so this makes the parent writable by others under any umask.
  ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
  MakeDirectory("plain");
  MakeLink("link", Path("plain"));
  std::string folder = "untouched";
  std::string reason;
  // With no usable parent left, the reason must name each one tried, and folder keeps its old
  // value.
  EXPECT_FALSE(Make({Path("open"), Path("missing")}, folder, reason));
  EXPECT_EQ(folder, "untouched");
  EXPECT_NE(reason.find(Path("open") + ": other users may change it"), std::string::npos) << reason;
  EXPECT_NE(reason.find(Path("missing") + ": "), std::string::npos) << reason;
  EXPECT_FALSE(Make({Path("link")}, folder, reason));
  EXPECT_EQ(List(Path("open")), Names{});
  EXPECT_EQ(List(Path("plain")), Names{});
}

// The file is read only when it is a regular file within the limit, never
// through a link; removal takes the files with the folder.
TEST_F(PrivateFolderTest, ReadsOnlyARegularFileWithinTheLimit) {
  MakeDirectory("folder", 0700);
  MakeFile("folder/result.json", "12345");
  MakeFile("victim", "secret");
  MakeLink("folder/link.json", Path("victim"));
  MakeDirectory("folder/dir.json");
  // The file holds five bytes, so limit 5 is just enough and limit 4 is one short. A null reason
  // means that some text is required but its wording is left open.
  const struct {
    const char* name;
    size_t limit;
    bool read;
    const char* reason;
  } cases[] = {
      {"result.json", 5, true, ""},           {"result.json", 4, false, "larger than 4 bytes"},
      {"absent.json", 100, false, "missing"}, {"link.json", 100, false, nullptr},
      {"dir.json", 100, false, nullptr},
  };
  for (const auto& c : cases) {
    std::string content = "untouched";
    std::string reason;
    EXPECT_EQ(ReadPrivateFolderFile(Path("folder"), c.name, c.limit, content, reason), c.read) << c.name;
    EXPECT_EQ(content, c.read ? "12345" : "untouched") << c.name;
    if (!c.read && c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
    if (!c.read) {
      EXPECT_FALSE(reason.empty()) << c.name;
    }
  }
  // The subfolder is taken out first, so that the folder holds just a file and a link when it is
  // removed.
  ASSERT_EQ(::rmdir(Path("folder/dir.json").c_str()), 0);
  RemovePrivateFolderAndFiles(Path("folder"));
  // The link went with the folder, but the file it led to is still there.
  EXPECT_EQ(List(root_), (Names{"victim"}));
  EXPECT_EQ(ReadAll(Path("victim")), "secret");
}

}  // namespace
}  // namespace norv::upgrader
