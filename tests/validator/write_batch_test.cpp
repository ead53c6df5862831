#include "validator/write_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/validator/test_support.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Strings = std::vector<std::string>;
using Marks = std::vector<bool>;

// The real renames on the scratch tree, with every disk operation recorded
// in order and chosen ones failing. Folders listed in secondFileSystem count
// as file system 2, all others as file system 1.
class RecordingDisk final : public BatchDisk {
 public:
  explicit RecordingDisk(std::string root) : root_(std::move(root)) {}

  bool DeviceOf(int directoryFd, dev_t& device) const override {
    struct stat st {};
    if (deviceUnknown || ::fstat(directoryFd, &st) != 0) {
      return false;
    }
    device = secondFileSystem.count(st.st_ino) != 0 ? 2 : 1;
    return true;
  }

  bool SyncFileSystem(int directoryFd) const override {
    dev_t device = 0;
    const bool known = DeviceOf(directoryFd, device);
    events.push_back("sync " + (known ? std::to_string(device) : std::string("?")));
    listedAtSync.push_back(ListDir(root_));
    return failingSyncCalls.count(++syncCalls_) == 0;
  }

  bool Rename(io::AtomicFile& file) const override {
    const std::string name = file.TargetPath().substr(root_.size() + 1);
    events.push_back("rename " + name);
    if (failingRenames.count(name) != 0) {
      errno = EIO;
      return false;  // the temporary stays for the batch to remove
    }
    return file.Rename();
  }

  std::set<ino_t> secondFileSystem;
  std::set<std::string> failingRenames;  // target names under the root
  std::set<int> failingSyncCalls;        // counted from 1 over the disk's life
  bool deviceUnknown = false;
  mutable Strings events;
  mutable std::vector<Strings> listedAtSync;  // the root's names at each sync

 private:
  std::string root_;
  mutable int syncCalls_ = 0;
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class WriteBatchTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }

  // A temporary beside path holding content, closed and kept as the repair
  // hands it to the batch.
  static std::unique_ptr<io::AtomicFile> Temporary(const std::string& path, const std::string& content) {
    auto file = std::make_unique<io::AtomicFile>();
    EXPECT_TRUE(file->Create(path, 0644)) << path;
    EXPECT_TRUE(file->Write(content.data(), content.size())) << path;
    EXPECT_TRUE(file->Close()) << path;
    return file;
  }

  // Adds a temporary of "new NAME" beside root/NAME for each name, as
  // entries 0, 1, ...
  static void AddAll(WriteBatch& batch, const std::string& root, const Strings& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(batch.Add(i, Temporary(root + "/" + names[i], "new " + names[i]), true, 0)) << names[i];
    }
  }

  static std::string CaptureStdoutOf(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
  }

  ScopedUmask mask{022};
  ScratchDir scratch;
  RecordingDisk disk{scratch.Path()};
  LogCapture log;
};

TEST_F(WriteBatchTest, EmptyBatchTouchesNothing) {
  WriteBatch batch(0, true, disk);
  Marks placed;
  EXPECT_EQ(CaptureStdoutOf([&] { batch.Flush(placed); }), "");
  EXPECT_THAT(disk.events, IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Every file's data is on disk before the first rename, and every rename
// before the batch counts as done: one sync of each file system on either
// side, made through a directory on it, whatever the number of files there.
TEST_F(WriteBatchTest, OneSyncPerFileSystemOnEachSideOfTheRenames) {
  MakeDir(P("one"));
  MakeDir(P("two"));
  WriteFile(P("one/a"), "old one/a");
  disk.secondFileSystem.insert(InodeOf(P("two")));
  WriteBatch batch(0, true, disk);
  AddAll(batch, scratch.Path(), {"one/a", "two/b", "one/c", "two/d"});
  EXPECT_EQ(batch.Files(), 4u);

  Marks placed(4, false);
  const std::string out = CaptureStdoutOf([&] { batch.Flush(placed); });
  EXPECT_EQ(disk.events, (Strings{"sync 1", "sync 2", "rename one/a", "rename two/b", "rename one/c", "rename two/d",
                                  "sync 1", "sync 2"}));
  EXPECT_EQ(placed, (Marks{true, true, true, true}));
  EXPECT_EQ(out, "Replaced " + P("one/a") + "\nReplaced " + P("two/b") + "\nReplaced " + P("one/c") + "\nReplaced " +
                     P("two/d") + "\n");
  EXPECT_EQ(ReadFile(P("one/a")), "new one/a");
  EXPECT_EQ(ReadFile(P("two/d")), "new two/d");
  EXPECT_THAT(ListDir(P("one")), ElementsAre("a", "c"));
  EXPECT_THAT(ListDir(P("two")), ElementsAre("b", "d"));
  EXPECT_EQ(batch.Files(), 0u);

  // The next flush starts afresh: nothing is renamed or synced again.
  disk.events.clear();
  batch.Flush(placed);
  EXPECT_THAT(disk.events, IsEmpty());
}

TEST_F(WriteBatchTest, FailedRenameAbandonsOnlyThatFile) {
  const Strings names = {"a", "b", "c"};
  for (const std::string& name : names) {
    WriteFile(P(name), "old " + name, 0600);
  }
  disk.failingRenames.insert("b");
  WriteBatch batch(0, false, disk);
  AddAll(batch, scratch.Path(), names);

  Marks placed(3, false);
  const std::string out = CaptureStdoutOf([&] { batch.Flush(placed); });
  EXPECT_EQ(disk.events, (Strings{"sync 1", "rename a", "rename b", "rename c", "sync 1"}));
  EXPECT_EQ(placed, (Marks{true, false, true}));
  EXPECT_EQ(out, "Failed to write " + P("b") + "\n");
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_DEBUG, "Failed to write  " + P("b") + "\n"}));
  EXPECT_EQ(ReadFile(P("a")), "new a");
  EXPECT_EQ(ReadFile(P("b")), "old b");
  EXPECT_EQ(PermissionsOf(P("b")), 0600u);
  EXPECT_EQ(ReadFile(P("c")), "new c");
  // Its temporary is gone before the last sync, which makes that durable too.
  ASSERT_EQ(disk.listedAtSync.size(), 2u);
  EXPECT_THAT(disk.listedAtSync.back(), ElementsAre("a", "b", "c"));
}

// A sync that fails before the renames keeps every old file and removes
// every temporary; one that fails after them leaves the new files in place
// but not counted, since they may not survive a cut.
TEST_F(WriteBatchTest, FailedSyncCountsNoFileAsPlaced) {
  const struct {
    const char* name;
    int failingCall;
    Strings events;
    const char* content;
  } cases[] = {
      {"before the renames", 1, {"sync 1", "sync 1"}, "old "},
      {"after the renames", 2, {"sync 1", "rename a", "rename b", "sync 1"}, "new "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tree;
    RecordingDisk failing(tree.Path());
    failing.failingSyncCalls.insert(c.failingCall);
    WriteBatch batch(0, true, failing);
    WriteFile(tree / "a", "old a");
    WriteFile(tree / "b", "old b");
    AddAll(batch, tree.Path(), {"a", "b"});
    log.Clear();

    Marks placed(2, false);
    const std::string out = CaptureStdoutOf([&] { batch.Flush(placed); });
    EXPECT_EQ(failing.events, c.events);
    EXPECT_EQ(placed, (Marks{false, false}));
    EXPECT_EQ(out, "Failed to write " + tree / "a" + "\nFailed to write " + tree / "b" + "\n");
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_DEBUG, "Failed to write  " + tree / "a" + "\n"},
                                         LogLine{LOG_DEBUG, "Failed to write  " + tree / "b" + "\n"}));
    EXPECT_EQ(ReadFile(tree / "a"), std::string(c.content) + "a");
    EXPECT_EQ(ReadFile(tree / "b"), std::string(c.content) + "b");
    EXPECT_THAT(ListDir(tree.Path()), ElementsAre("a", "b"));
  }
}

// Content in place whose bits did not read back as the row's is still put
// in place, but the entry is not repaired.
TEST_F(WriteBatchTest, FileWithUnconfirmedBitsStaysPending) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    WriteBatch batch(0, debug, disk);
    ASSERT_TRUE(batch.Add(0, Temporary(P("odd"), "new odd"), false, 0));
    ASSERT_TRUE(batch.Add(1, Temporary(P("fine"), "new fine"), true, 0));
    Marks placed(2, false);
    const std::string out = CaptureStdoutOf([&] { batch.Flush(placed); });
    EXPECT_EQ(placed, (Marks{false, true}));
    EXPECT_EQ(ReadFile(P("odd")), "new odd");
    const std::string replaced = debug ? "Replaced " + P("odd") + "\n" : "";
    EXPECT_EQ(out, replaced + "Failed to repair permissions on " + P("odd") + "\n" +
                       (debug ? "Replaced " + P("fine") + "\n" : ""));
  }
}

TEST_F(WriteBatchTest, FileWhoseFileSystemCannotBeToldIsRemoved) {
  WriteFile(P("a"), "old a");
  disk.deviceUnknown = true;
  WriteBatch batch(0, false, disk);
  EXPECT_FALSE(batch.Add(0, Temporary(P("a"), "new a"), true, 5));
  EXPECT_EQ(batch.Files(), 0u);
  EXPECT_EQ(batch.HeldBytes(), 0u);
  EXPECT_THAT(ListDir(scratch.Path()), ElementsAre("a"));
  EXPECT_EQ(ReadFile(P("a")), "old a");
  Marks placed(1, false);
  batch.Flush(placed);
  EXPECT_THAT(disk.events, IsEmpty());
}

// The old copies the temporaries stand beside add up to at most the cap, or
// the one old copy larger than it; new files that replace nothing count
// nothing.
TEST_F(WriteBatchTest, ByteCapFlushesBeforeTheFileThatWouldPassIt) {
  const struct {
    const char* name;
    uint64_t cap;
    std::vector<uint64_t> held;
    uint64_t oldCopy;
    bool mustFlush;
  } cases[] = {
      {"empty batch, old copy above the cap", 100, {}, 1000, false},
      {"reaches the cap exactly", 100, {60}, 40, false},
      {"one byte past the cap", 100, {60}, 41, true},
      {"old copies add up", 100, {30, 30}, 41, true},
      {"replaces nothing", 100, {60}, 0, false},
      {"replaces nothing beside a full batch", 100, {100}, 0, false},
      {"larger than the cap, beside others", 100, {60}, 1000, true},
      {"no cap, new files only", 0, {0, 0}, 0, false},
      {"no cap, one old copy alone", 0, {}, 5, false},
      {"no cap, a second old copy", 0, {5}, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tree;
    WriteBatch batch(c.cap, false, disk);
    for (size_t i = 0; i < c.held.size(); ++i) {
      ASSERT_TRUE(batch.Add(i, Temporary(tree / ("f" + std::to_string(i)), ""), true, c.held[i]));
    }
    EXPECT_EQ(batch.MustFlushBefore(c.oldCopy), c.mustFlush);
    Marks placed(c.held.size(), false);
    CaptureStdoutOf([&] { batch.Flush(placed); });
    EXPECT_EQ(batch.HeldBytes(), 0u);
    EXPECT_FALSE(batch.MustFlushBefore(c.oldCopy));  // a flushed batch holds nothing
  }
}

// What a replacement stands beside: the regular file at the path, nothing
// for a path that holds none (a link's target is not freed by the rename).
TEST_F(WriteBatchTest, OldCopyIsTheRegularFileAtThePath) {
  WriteFile(P("file"), std::string(40, 'x'));
  WriteFile(P("empty"), "");
  MakeDir(P("dir"));
  MakeLink(P("link"), "file");
  const struct {
    const char* name;
    uint64_t bytes;
  } cases[] = {{"file", 40}, {"empty", 0}, {"dir", 0}, {"link", 0}, {"missing", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OldCopyBytes(P(c.name)), c.bytes);
  }
}

TEST_F(WriteBatchTest, FileCapFlushesAfterAFullBatch) {
  WriteBatch batch(0, false, disk);
  Strings names;
  for (size_t i = 0; i < WriteBatch::kMaxFiles; ++i) {
    names.push_back("f" + std::to_string(1000 + i));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(batch.MustFlushBefore(0)) << i;
    ASSERT_TRUE(batch.Add(i, Temporary(P(names[i]), "new"), true, 0));
  }
  EXPECT_TRUE(batch.MustFlushBefore(0));
  EXPECT_TRUE(batch.MustFlushBefore(1));

  Marks placed(names.size(), false);
  CaptureStdoutOf([&] { batch.Flush(placed); });
  EXPECT_EQ(placed, Marks(names.size(), true));
  ASSERT_EQ(disk.events.size(), names.size() + 2);
  EXPECT_EQ(disk.events.front(), "sync 1");
  EXPECT_EQ(disk.events.back(), "sync 1");
  EXPECT_EQ(ListDir(scratch.Path()), names);
  EXPECT_FALSE(batch.MustFlushBefore(0));
}

}  // namespace
}  // namespace norv::upgrader::test
