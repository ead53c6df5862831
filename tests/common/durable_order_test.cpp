// The order of the calls that make a replacement survive a power cut, seen
// through the traced calls: the new file's data is synced before the rename
// that makes it visible, and the folder after it, so that after a cut the
// name holds either the old file or the whole new one. No host test can see
// a lost page cache; the order is what the code controls.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "tests/support/scratch_test.h"
#include "tests/support/traced_calls.h"

namespace norv::test {
namespace {

using traced::Call;
using traced::Event;

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// What a trace should show, in the words of the failure message.
std::string Describe(const std::vector<Event>& events) {
  std::string text;
  for (const Event& event : events) {
    switch (event.call) {
      case Call::kSync:
        text += std::string(event.directory ? "sync folder " : "sync file ") + std::to_string(event.inode);
        break;
      case Call::kSyncAll:
        text += "sync file system";
        break;
      case Call::kRename:
        text += "rename to " + event.name;
        break;
      case Call::kLink:
        text += "link " + event.name;
        break;
      case Call::kPathChmod:
        text += "chmod " + event.name;
        break;
      case Call::kFdChmod:
        text += "fchmod " + std::to_string(event.inode);
        break;
      case Call::kCreate:
        text += "create " + event.name;
        break;
    }
    text += "; ";
  }
  return text;
}

Event SyncOfFile(ino_t inode) { return {Call::kSync, inode, false, ""}; }
Event SyncOfFolder(ino_t inode) { return {Call::kSync, inode, true, ""}; }
Event RenameTo(const std::string& name) { return {Call::kRename, 0, false, name}; }

// The renames, syncs of this test's folder and syncs of files, without the
// mode changes that are not the subject here.
std::vector<Event> Durability(const std::vector<Event>& events) {
  std::vector<Event> kept;
  for (const Event& event : events) {
    if (event.call == Call::kSync || event.call == Call::kRename) {
      kept.push_back(event);
    }
  }
  return kept;
}

class DurableOrderTest : public ScratchTest {};

TEST_F(DurableOrderTest, ReplacementSyncsTheFileThenRenamesThenSyncsTheFolder) {
  const struct {
    const char* name;
    std::function<bool(const std::string& target)> replace;
  } cases[] = {
      {"durable commit",
       [](const std::string& target) {
         io::AtomicFile file;
         return file.Create(target, 0644) && file.Write("new\n", 4) && file.Commit(true);
       }},
      {"whole-file replace", [](const std::string& target) { return io::ReplaceFile(target, "new\n", 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("target"), "old\n");
    traced::Start();
    ASSERT_TRUE(c.replace(Path("target")));
    const std::vector<Event> events = Durability(traced::Stop());
    const std::vector<Event> expected = {SyncOfFile(InodeOf(Path("target"))), RenameTo("target"),
                                         SyncOfFolder(InodeOf(root_))};
    EXPECT_EQ(Describe(events), Describe(expected));
    EXPECT_EQ(FileContent(Path("target")), "new\n");
  }
}

TEST_F(DurableOrderTest, CommitThatNeedNotLastSyncsNothing) {
  WriteFile(Path("target"), "old\n");
  io::AtomicFile file;
  traced::Start();
  ASSERT_TRUE(file.Create(Path("target"), 0644) && file.Write("new\n", 4) && file.Commit(false));
  EXPECT_EQ(Describe(Durability(traced::Stop())), Describe({RenameTo("target")}));
}

TEST_F(DurableOrderTest, HardLinkIsRenamedIntoPlaceThenTheFolderSynced) {
  WriteFile(Path("file"), "content\n");
  WriteFile(Path("name"), "old\n");
  traced::Start();
  ASSERT_TRUE(io::ReplaceWithHardLink(Path("name"), Path("file")));
  EXPECT_EQ(Describe(Durability(traced::Stop())), Describe({RenameTo("name"), SyncOfFolder(InodeOf(root_))}));
  EXPECT_EQ(InodeOf(Path("name")), InodeOf(Path("file")));
}

// The file to link swapped for a link to a canary between the look at it
// and the link: the new name never becomes that link, so nothing written
// through it later can reach the canary.
TEST_F(DurableOrderTest, HardLinkToAFileSwappedForALinkIsRefused) {
  WriteFile(Path("file"), "content\n");
  WriteFile(Path("name"), "old\n");
  WriteFile(Path("canary"), "canary\n");
  traced::Before(Call::kLink, [this](const std::string&) {
    ASSERT_EQ(::symlink(Path("canary").c_str(), Path("swap").c_str()), 0);
    ASSERT_EQ(::rename(Path("swap").c_str(), Path("file").c_str()), 0);
  });
  traced::Start();
  errno = 0;
  EXPECT_FALSE(io::ReplaceWithHardLink(Path("name"), Path("file")));
  EXPECT_EQ(errno, EAGAIN);
  (void)traced::Stop();
  struct stat st {};
  ASSERT_EQ(::lstat(Path("name").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(FileContent(Path("name")), "old\n");
  EXPECT_EQ(ListFolder(root_), (std::vector<std::string>{"canary", "file", "name"}));
}

// A name planted at the very temporary name about to be created, as another
// name of a canary: the temporary is made afresh under another name, and
// the canary is never written.
TEST_F(DurableOrderTest, TemporaryIsNeverAFilePlantedAtItsName) {
  WriteFile(Path("target"), "old\n");
  WriteFile(Path("canary"), "canary\n");
  std::string planted;
  traced::Before(Call::kCreate, [&](const std::string& name) {
    planted = name;
    ASSERT_EQ(::link(Path("canary").c_str(), Path(name).c_str()), 0);
  });
  traced::Start();
  io::AtomicFile file;
  const bool replaced = file.Create(Path("target"), 0644) && file.Write("new\n", 4) && file.Commit(true);
  (void)traced::Stop();
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(planted.empty());
  EXPECT_EQ(FileContent(Path("canary")), "canary\n");
  EXPECT_EQ(FileContent(Path("target")), "new\n");
  EXPECT_EQ(InodeOf(Path(planted)), InodeOf(Path("canary")));
}

}  // namespace
}  // namespace norv::test
