#include "common/temporary_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "tests/support/scratch_test.h"

namespace norv::io {
namespace {

using norv::test::ListFolder;
using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::WriteFile;

using Names = std::vector<std::string>;

// The tag is process-wide: each test sets its own and puts the default back.
class TemporaryNamesTest : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    SetTemporaryTag("unit");
    // The record of directories already listed lives as long as the process, so without this a
    // sweep could be skipped because of an earlier test.
    ForgetListedDirectories();
  }
  void TearDown() override {
    SetTemporaryTag("fwup");
    ScratchTest::TearDown();
  }

  // The caller owns the descriptor and must keep the UniqueFd alive while it uses Get().
  UniqueFd Root() const { return UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
};

TEST_F(TemporaryNamesTest, NamesCarryTheLeafAndTheTag) {
  const std::string name = TemporaryNameFor("libsqlite3.so.0.8.6");
  EXPECT_EQ(name.rfind(".libsqlite3.so.0.8.6.unit-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string(".libsqlite3.so.0.8.6.unit-").size() + 6);
  EXPECT_TRUE(IsTemporaryOf(name, "libsqlite3.so.0.8.6"));
  EXPECT_NE(TemporaryNameFor("x"), TemporaryNameFor("x"));
  // A leaf of NAME_MAX characters still gives a name that can be created.
  const std::string longest(255, 'n');
  // In the usual form this name would take 1 + 255 + 6 + 6 = 268 characters, for the dot, the
  // leaf, ".unit-" and the ending. The leaf has to be shortened, and IsTemporaryOf must still
  // match the result to the full leaf.
  const std::string longName = TemporaryNameFor(longest);
  EXPECT_LE(longName.size(), 255u);
  EXPECT_TRUE(IsTemporaryOf(longName, longest));
}

TEST_F(TemporaryNamesTest, OnlyExactTemporariesAreRecognised) {
  static const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".f.unit-AbC123", true},  {".f.unit-AbC12", false},   {".f.unit-AbC1234", false},
      {".f.unit-AbC12!", false}, {".f.other-AbC123", false}, {"f.unit-AbC123", false},
      {".g.unit-AbC123", false}, {".f.bak", false},          {".ff.unit-AbC123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTemporaryOf(c.name, "f"), c.temporary) << c.name;
  }
}

TEST_F(TemporaryNamesTest, LeftoversOfTheLeafAreRemovedAndNothingElse) {
  WriteFile(Path("f"), "current");
  WriteFile(Path(".f.unit-AbC123"), "left by a cut");
  MakeSymlink("f", Path(".f.unit-LnK000"));
  MakeFolder(Path(".f.unit-DirDir"));
  WriteFile(Path(".g.unit-XyZ789"), "another file's");
  WriteFile(Path(".f.unit-AbC12"), "a user's");
  WriteFile(Path(".f.other-AbC123"), "another program's");
  UniqueFd root = Root();
  RemoveLeftoverTemporaries(root.Get(), "f");
  EXPECT_EQ(ListFolder(root_), (Names{".f.other-AbC123", ".f.unit-AbC12", ".f.unit-DirDir", ".g.unit-XyZ789", "f"}));
}

// The directory is listed once: temporaries made afterwards, such as those
// this process holds while it writes, are never taken for leftovers.
TEST_F(TemporaryNamesTest, TemporariesMadeAfterTheFirstLookAreKept) {
  WriteFile(Path(".a.unit-Old001"), "left");
  UniqueFd root = Root();
  RemoveLeftoverTemporaries(root.Get(), "a");
  WriteFile(Path(".a.unit-New001"), "ours, in use");
  RemoveLeftoverTemporaries(root.Get(), "a");
  EXPECT_EQ(ListFolder(root_), Names{".a.unit-New001"});
}

TEST_F(TemporaryNamesTest, AtomicFileSweepsItsTargetsLeftovers) {
  WriteFile(Path(".target.unit-Old001"), "left");
  WriteFile(Path(".other.unit-Old001"), "left");
  AtomicFile file;
  ASSERT_TRUE(file.Create(Path("target"), 0644));
  EXPECT_TRUE(IsTemporaryOf(file.TempPath().substr(root_.size() + 1), "target")) << file.TempPath();
  ASSERT_TRUE(file.Commit(false));
  EXPECT_EQ(ListFolder(root_), (Names{".other.unit-Old001", "target"}));
  ASSERT_TRUE(ReplaceWithSymlink(Path("other"), "target"));
  EXPECT_EQ(ListFolder(root_), (Names{"other", "target"}));
}

}  // namespace
}  // namespace norv::io
