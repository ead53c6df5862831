/*
 * Tests the helpers that find and remove the earliest log of three families, and the one that
 * looks for a version text in a kernel version file. The log tests build device folders under a
 * scratch root and give each log a modification time derived from its index, so the time a search
 * returns tells which file it chose. Family holds a name pattern and the two functions of one kind
 * of log, so that one table can drive them all. The version tests write small files and check the
 * flag, the result and the printed message.
 */
#include "cleanup/cleanup_utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/scratch_test.h"

namespace norv::upgrader::cleanup::utils {
namespace {

using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::WriteFile;

// No log here can have this time, since TimeOf starts at 1600000000, so finding it afterwards
// shows that the argument was not written.
constexpr int32_t kUntouched = -12345;

struct Family {
  const char* name;
  const char* pattern;  // device path of index %d
  bool (*find)(int32_t&, const std::string&);
  bool (*unlinkEarliest)(const std::string&);
};

// Home indexes are padded to five digits, as in log-00003.txt.gz; the other two families use the
// plain number.
const Family kHome = {"home logs", "/home/logs/log-%05d.txt.gz", FindEarliestHomeLogTime, UnlinkEarliestHomeLogFile};
const Family kMessages = {"messages", "/var/log/messages.%d.gz", FindEarliestVarLogMessageTime,
                          UnlinkEarliestVarLogMessage};
const Family kSyslog = {"system log", "/var/log/sys.log.%d.gz", FindEarliestVarLogSyslogTime,
                        UnlinkEarliestVarLogSyslogTime};

std::string LogPath(const Family& family, int index) {
  // Ample room: the longest path made here, /home/logs/log-10000.txt.gz, has 27 characters.
  char name[64];
  (void)std::snprintf(name, sizeof name, family.pattern, index);
  return name;
}

class LogFiles : public test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    for (const char* folder : {"home", "home/logs", "var", "var/log"}) {
      MakeFolder(Path(folder));
    }
  }

  // A log whose modification time tells its index apart.
  void MakeLog(const Family& family, int index) {
    const std::string path = LogPath(family, index);
    // Path takes a name relative to the root, so the leading slash of the device path is cut off.
    WriteFile(Path(path.substr(1)), "log");
    SetTime(path, TimeOf(index));
  }

  void SetTime(const std::string& devicePath, int32_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Access and modification time are both set, and on a symbolic link they would be those of the
    // link itself, not of its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + devicePath).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  bool Exists(const std::string& devicePath) const {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing. The link test below
    // relies on this.
    return ::lstat((root_ + devicePath).c_str(), &st) == 0;
  }

  // Index 3 gives 1600000003, which still fits the int32_t that the searches return.
  static int32_t TimeOf(int index) { return 1600000000 + index; }
};

TEST_F(LogFiles, HomeLogsAreTakenLowestIndexFirst) {
  MakeLog(kHome, 0);
  MakeLog(kHome, 3);
  int32_t time = kUntouched;
  ASSERT_TRUE(FindEarliestHomeLogTime(time, root_));
  EXPECT_EQ(time, TimeOf(0));

  EXPECT_TRUE(UnlinkEarliestHomeLogFile(root_));
  EXPECT_FALSE(Exists("/home/logs/log-00000.txt.gz"));
  EXPECT_TRUE(Exists("/home/logs/log-00003.txt.gz"));
  // The search passes over the missing indexes 1 and 2 and finds 3.
  ASSERT_TRUE(FindEarliestHomeLogTime(time, root_));
  EXPECT_EQ(time, TimeOf(3));

  EXPECT_TRUE(UnlinkEarliestHomeLogFile(root_));
  EXPECT_FALSE(Exists("/home/logs/log-00003.txt.gz"));
  // With both logs gone there is nothing to remove, which is reported as false.
  EXPECT_FALSE(UnlinkEarliestHomeLogFile(root_));
  time = kUntouched;
  EXPECT_FALSE(FindEarliestHomeLogTime(time, root_));
  EXPECT_EQ(time, kUntouched);
}

// Which index counts as the earliest, and which indexes are never looked at.
TEST_F(LogFiles, EachFamilySearchesItsOwnIndexRange) {
  // Home logs count from 0 to 9999 and the lowest index is the earliest; the other two families
  // count from 1 to 50 and the highest is. Index 7 wins over 1 for messages although its file has
  // the later time, so the index decides and not the time. In {0, 51, 2} the outer two are out of
  // range, which leaves 2.
  static const struct {
    const Family* family;
    std::vector<int> present;
    int earliest;  // -1: none counts
  } cases[] = {
      {&kHome, {}, -1},           {&kHome, {1, 0}, 0},   {&kHome, {9999}, 9999},      {&kHome, {10000}, -1},
      {&kHome, {17, 4242}, 17},   {&kMessages, {}, -1},  {&kMessages, {1, 7}, 7},     {&kMessages, {1}, 1},
      {&kMessages, {50, 49}, 50}, {&kMessages, {0}, -1}, {&kMessages, {51, 100}, -1}, {&kMessages, {0, 51, 2}, 2},
      {&kSyslog, {1, 7}, 7},      {&kSyslog, {50}, 50},  {&kSyslog, {0}, -1},         {&kSyslog, {51}, -1},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family->name) + " case " + std::to_string(run));
    // root_ is moved to a folder of its own for each row, so that the helpers work there, and put
    // back at the end so that the next folder is again made in the scratch root.
    const std::string saved = root_;
    MakeFolder(Path("case" + std::to_string(run)));
    root_ = Path("case" + std::to_string(run++));
    for (const char* folder : {"home", "home/logs", "var", "var/log"}) {
      MakeFolder(Path(folder));
    }
    for (int index : c.present) {
      MakeLog(*c.family, index);
    }
    // A neighbouring family's log of the same index must not be mistaken for one.
    const Family& other = c.family == &kMessages ? kSyslog : kMessages;
    // Index 5 lies within the range of both families, so a search with the wrong pattern would
    // find it, most plainly in the rows where nothing should count.
    MakeLog(other, 5);

    int32_t time = kUntouched;
    EXPECT_EQ(c.family->find(time, root_), c.earliest >= 0);
    EXPECT_EQ(time, c.earliest >= 0 ? TimeOf(c.earliest) : kUntouched);

    EXPECT_EQ(c.family->unlinkEarliest(root_), c.earliest >= 0);
    for (int index : c.present) {
      // With earliest at -1 no index is equal to it, so every log of the row must still be there.
      EXPECT_EQ(Exists(LogPath(*c.family, index)), index != c.earliest) << index;
    }
    EXPECT_TRUE(Exists(LogPath(other, 5)));
    root_ = saved;
  }
}

TEST_F(LogFiles, OnlyRegularFilesAndLinksToThemArePresent) {
  // A folder with a log's name, a dangling link and a link to a folder are skipped.
  MakeFolder(Path("var/log/messages.9.gz"));
  // The skipped entries have indexes 9, 8 and 7, above the usable ones, so a search from the
  // highest index down meets them before it gets to 6.
  MakeSymlink(Path("missing"), Path("var/log/messages.8.gz"));
  MakeSymlink(Path("var/log/messages.9.gz"), Path("var/log/messages.7.gz"));
  WriteFile(Path("target"), "log");
  // The time is set on the target and not on the link, so getting TimeOf(6) back shows that the
  // link was followed.
  SetTime("/target", TimeOf(6));
  MakeSymlink(Path("target"), Path("var/log/messages.6.gz"));
  MakeLog(kMessages, 3);

  int32_t time = kUntouched;
  ASSERT_TRUE(FindEarliestVarLogMessageTime(time, root_));
  EXPECT_EQ(time, TimeOf(6));  // through the link

  // Removes the link itself, never what it points to.
  EXPECT_TRUE(UnlinkEarliestVarLogMessage(root_));
  EXPECT_FALSE(Exists("/var/log/messages.6.gz"));
  EXPECT_TRUE(Exists("/target"));
  ASSERT_TRUE(FindEarliestVarLogMessageTime(time, root_));
  EXPECT_EQ(time, TimeOf(3));
  EXPECT_TRUE(UnlinkEarliestVarLogMessage(root_));
  // The link and log 3 are gone by now. What is left has matching names but does not count, so
  // nothing is removed.
  EXPECT_FALSE(UnlinkEarliestVarLogMessage(root_));
  EXPECT_TRUE(Exists("/var/log/messages.9.gz"));
  EXPECT_TRUE(Exists("/var/log/messages.8.gz"));
  EXPECT_TRUE(Exists("/var/log/messages.7.gz"));

  // The same rule from the other end: the folder has the lowest home index, and the search goes on
  // to 2.
  MakeFolder(Path("home/logs/log-00000.txt.gz"));
  MakeLog(kHome, 2);
  ASSERT_TRUE(FindEarliestHomeLogTime(time, root_));
  EXPECT_EQ(time, TimeOf(2));
}

class KernelVersion : public test::ScratchTest {};

TEST_F(KernelVersion, LooksOnlyAtTheFirst128BytesUpToANul) {
  const std::string banner = "Linux version 6.1.55-imx6ul (gcc 12.2) #1 SMP PREEMPT\n";
  // The rows around the limit place the text by its padding: after 122 characters "6.1.55" ends
  // exactly at byte 128 and matches, after 125 just "6.1" is inside and "6.1." is not. The strings
  // with a zero byte are given a length of 7, because the constructor would otherwise stop at that
  // byte.
  static const struct {
    std::string content;
    std::string version;
    bool matches;
  } cases[] = {
      {banner, "6.1.55-imx6ul", true},
      {banner, "Linux version", true},
      {banner, "SMP PREEMPT\n", true},
      {banner, "", true},
      {"x", "", true},
      {banner, "5.10", false},
      {banner, "linux", false},  // case matters
      {std::string(128, 'x') + "6.1.55", "6.1.55", false},
      {std::string(125, 'x') + "6.1.55", "6.1", true},
      {std::string(125, 'x') + "6.1.55", "6.1.", false},
      {std::string(122, 'x') + "6.1.55", "6.1.55", true},
      {std::string("abc\0def", 7), "def", false},
      {std::string("abc\0def", 7), "abc", true},
      {std::string(200, 'v'), std::string(128, 'v'), true},
      {std::string(200, 'v'), std::string(129, 'v'), false},
  };
  int run = 0;
  for (const auto& c : cases) {
    const std::string name = "version" + std::to_string(run++);
    WriteFile(Path(name), c.content);
    for (bool initial : {false, true}) {
      bool matches = initial;
      EXPECT_TRUE(MatchesKernelVersion(c.version, matches, Path(name))) << name;
      EXPECT_EQ(matches, c.matches) << name << ": " << c.version;
    }
  }
}

TEST_F(KernelVersion, UnreadableFileIsReportedAndLeavesTheFlag) {
  WriteFile(Path("empty"), "");
  MakeFolder(Path("folder"));
  // The messages tell the two failures apart: a missing file cannot be opened, while an empty file
  // and a folder can be opened but give no bytes.
  static const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"missing", "Unable to open "},
      {"empty", "Unsuccessful read from "},
      {"folder", "Unsuccessful read from "},
  };
  for (const auto& c : cases) {
    for (bool initial : {false, true}) {
      bool matches = initial;
      testing::internal::CaptureStdout();
      // An empty version matches any file that can be read, as the rows above show, so false here
      // comes from the failed read and not from the comparison.
      EXPECT_FALSE(MatchesKernelVersion("", matches, Path(c.name)));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message + Path(c.name) + "\n");
      EXPECT_EQ(matches, initial);
    }
  }
}

// The running kernel's own file: reading it is harmless.
TEST(KernelVersionOfThisMachine, ReadsProcVersion) {
  // Both calls start from the opposite of the expected value, so each must really write the flag.
  bool matches = false;
  ASSERT_TRUE(MatchesKernelVersion("Linux", matches));
  EXPECT_TRUE(matches);
  ASSERT_TRUE(MatchesKernelVersion("no such kernel text", matches));
  EXPECT_FALSE(matches);
}

}  // namespace
}  // namespace norv::upgrader::cleanup::utils
