#include "common/fsutils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scratch_test.h"

namespace norv::upgrader::utils {
namespace {

using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::WriteFile;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs fn and returns what it wrote to standard output.
std::string StdoutOf(const std::function<void()>& fn) {
  // Only one capture can be active at a time, so fn must not call StdoutOf itself.
  CaptureStdout();
  fn();
  return GetCapturedStdout();
}

// Replaces every "@" in pattern with path: expected diagnostics name the
// full path of a case.
std::string WithPath(std::string pattern, const std::string& path) {
  // The search goes on behind the inserted path, so an "@" inside the path is not replaced again,
  // which could loop forever. In "Unable to stat @" the sign is at index 15; with a path of 4
  // characters the search resumes at 19.
  for (size_t at = pattern.find('@'); at != std::string::npos; at = pattern.find('@', at + path.size())) {
    pattern.replace(at, 1, path);
  }
  return pattern;
}

// file644 (5 bytes), file755, suid4755, empty, dir, fifo, links to a file and
// a folder, a dangling link; "missing" does not exist.
class FsUtilsTest : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    WriteFile(Path("file644"), "hello", 0644);
    WriteFile(Path("file755"), "#!/bin/sh\n", 0755);
    WriteFile(Path("suid4755"), "", 04755);
    WriteFile(Path("empty"), "", 0644);
    MakeFolder(Path("dir"), 0755);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
    MakeSymlink("file644", Path("linkToFile"));
    MakeSymlink("dir", Path("linkToDir"));
    MakeSymlink("nowhere", Path("dangling"));
  }
};

TEST_F(FsUtilsTest, VerifyPermissionsComparesNinePermissionBits) {
  // Messages print the modes in decimal: 0755 is 493, 0644 is 420 and 04755 is 2048 + 493 = 2541.
  // Only the actual mode is cut to nine bits, not the expected one. An expected 04755 therefore
  // never matches, not even for suid4755, whose actual value is printed as 493.
  static const struct {
    const char* name;
    uint32_t expected;
    bool result;
    const char* verboseOutput;
  } cases[] = {
      {"file755", 0755, true, ""},
      {"file644", 0644, true, ""},
      {"dir", 0755, true, ""},
      {"linkToFile", 0644, true, ""},  // the bits of what the link names
      {"suid4755", 0755, true, ""},    // set-user-ID is never read
      {"file755", 04755, false, "Expected permissions 2541\nActual permissions 493\n"},
      {"suid4755", 04755, false, "Expected permissions 2541\nActual permissions 493\n"},
      {"file644", 0755, false, "Expected permissions 493\nActual permissions 420\n"},
      {"linkToFile", 0777, false, "Expected permissions 511\nActual permissions 420\n"},
      {"dangling", 0777, false, "Unable to stat @\n"},
      {"missing", 0644, false, "Unable to stat @\n"},
      {"file644/below", 0644, false, "Unable to stat @\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    // Starts as the opposite of the expected result, so a call that never assigned it would fail
    // the check.
    bool result = !c.result;
    EXPECT_EQ(StdoutOf([&] { result = VerifyPermissions(path, c.expected, true); }), WithPath(c.verboseOutput, path));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(StdoutOf([&] { result = VerifyPermissions(path, c.expected, false); }), "");
    EXPECT_EQ(result, c.result);
  }
}

// Appends whole units until the text is long enough, then cuts it. The 17 characters of
// "/usr/lib/modules/" are taken five times, giving 85, and cut to 70. An empty unit would never
// reach the length.
std::string Repeat(const std::string& unit, size_t length) {
  std::string text;
  while (text.size() < length) {
    text += unit;
  }
  return text.substr(0, length);
}

TEST_F(FsUtilsTest, VerifyLinkComparesWholeTarget) {
  const std::string target70 = Repeat("/usr/lib/modules/", 70);
  static const struct {
    std::string target;
    std::string expected;
    bool result;
  } cases[] = {
      {"file644", "file644", true},
      {"/abs/dangling/target", "/abs/dangling/target", true},
      {"file644", "file64", false},
      {"file644", "file6444", false},
      {"file644", "File644", false},
      {"file644", "", false},
      {target70, target70, true},
      {target70, target70.substr(0, 64), false},
      {Repeat("x/", 63), Repeat("x/", 63), true},
      {Repeat("x/", 64), Repeat("x/", 64), true},
      {Repeat("x/", 65), Repeat("x/", 65), true},
      {Repeat("x/", 65), Repeat("x/", 64), false},
      {Repeat("deep/", 4000), Repeat("deep/", 4000), true},
      {Repeat("deep/", 4000), Repeat("deep/", 3999) + "X", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("target of " + std::to_string(c.target.size()) + " bytes: " + c.target.substr(0, 20));
    std::string name = "link" + std::to_string(index++);
    MakeSymlink(c.target, Path(name));
    std::string path = Path(name);
    std::string expectedOutput =
        c.result ? "" : "Current Target is " + c.target + "\nExpected Target is " + c.expected + "\n";
    bool result = !c.result;
    EXPECT_EQ(StdoutOf([&] { result = VerifyLink(path, c.expected, true); }), expectedOutput);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(StdoutOf([&] { result = VerifyLink(path, c.expected, false); }), "");
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(FsUtilsTest, VerifyLinkFailsOnNonLinks) {
  // readlink(2) fails for anything that is not a symbolic link as well as for a missing name, and
  // both give the same message.
  for (const char* name : {"file644", "dir", "missing", "fifo"}) {
    SCOPED_TRACE(name);
    std::string path = Path(name);
    bool result = true;
    EXPECT_EQ(StdoutOf([&] { result = VerifyLink(path, "file644", true); }), "Unable to read link from " + path + "\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(StdoutOf([&] { result = VerifyLink(path, "file644", false); }), "");
    EXPECT_FALSE(result);
  }
}

TEST_F(FsUtilsTest, TypeTests) {
  // The directory and file columns follow links, the link column does not. linkToFile is therefore
  // both file and link, a dangling link is only a link, and a FIFO is none of the three.
  static const struct {
    const char* name;
    bool directory;
    bool file;
    bool link;
  } cases[] = {
      {"file644", false, true, false},  {"empty", false, true, false},     {"dir", true, false, false},
      {"fifo", false, false, false},    {"linkToFile", false, true, true}, {"linkToDir", true, false, true},
      {"dangling", false, false, true}, {"missing", false, false, false},  {"file644/below", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    // The three calls share one capture because none of them may print. A failing EXPECT inside it
    // also writes to standard output, so its text comes up in the comparison below.
    std::string output = StdoutOf([&] {
      EXPECT_EQ(DirectoryExists(path), c.directory);
      EXPECT_EQ(FileExists(path), c.file);
      EXPECT_EQ(LinkExists(path, false), c.link);
    });
    EXPECT_EQ(output, "");
  }
}

TEST_F(FsUtilsTest, LinkExistsVerboseExplainsFalse) {
  // The number is the whole st_mode in decimal, file type included: 0100644 is 32768 + 420 =
  // 33188, 040755 is 16384 + 493 = 16877, and 0104755 is 32768 + 2541 = 35309.
  static const struct {
    const char* name;
    bool result;
    const char* output;
  } cases[] = {
      {"linkToFile", true, ""},
      {"dangling", true, ""},
      {"file644", false, "Link @ has mode 33188\n"},
      {"dir", false, "Link @ has mode 16877\n"},
      {"suid4755", false, "Link @ has mode 35309\n"},
      {"missing", false, "Unable to lstat @\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    bool result = !c.result;
    EXPECT_EQ(StdoutOf([&] { result = LinkExists(path, true); }), WithPath(c.output, path));
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(FsUtilsTest, FileSizeOnlyForRegularFiles) {
  // An empty file succeeds with size 0, which the return value tells apart from a failure.
  static const struct {
    const char* name;
    bool result;
    uint32_t size;
  } cases[] = {
      {"file644", true, 5},    {"linkToFile", true, 5}, {"empty", true, 0},     {"dir", false, 0},
      {"linkToDir", false, 0}, {"fifo", false, 0},      {"dangling", false, 0}, {"missing", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A filler value that no case expects as a size: after a failure it must still be there.
    uint32_t size = 0xDEADBEEF;
    EXPECT_EQ(FileSize(Path(c.name), size), c.result);
    EXPECT_EQ(size, c.result ? c.size : 0xDEADBEEF);
  }
}

TEST_F(FsUtilsTest, FileSizeKeepsLow32Bits) {
  int fd = ::open(Path("sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The size is 2^32 + 7, of which the low 32 bits are 7. ftruncate only sets the length, so no 4
  // GiB of data are written.
  int rc = ::ftruncate(fd, (off_t{1} << 32) + 7);
  ::close(fd);
  // Some file systems do not allow files this large; that is no failure of FileSize.
  if (rc != 0) {
    GTEST_SKIP() << "no sparse 4 GiB file here";
  }
  uint32_t size = 0;
  EXPECT_TRUE(FileSize(Path("sparse"), size));
  EXPECT_EQ(size, 7u);
}

TEST_F(FsUtilsTest, FileModificationTimeFollowsLinks) {
  auto stamp = [&](const char* name, time_t seconds, int flags) {
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, flags), 0) << name;
  };
  stamp("file644", 1234567890, 0);
  stamp("dir", 1000000000, 0);
  stamp("fifo", 1500000000, 0);
  // Sets the time of the link itself. FileModificationTime must report 1234567890 from the file
  // behind it, not 42.
  stamp("linkToFile", 42, AT_SYMLINK_NOFOLLOW);
  stamp("empty", 0, 0);

  // 0 is also the answer for names that cannot be reached, so a file stamped 0 looks the same as a
  // missing one.
  static const struct {
    const char* name;
    int32_t seconds;
  } cases[] = {
      {"file644", 1234567890}, {"dir", 1000000000}, {"fifo", 1500000000}, {"linkToFile", 1234567890}, {"empty", 0},
      {"dangling", 0},         {"missing", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileModificationTime(Path(c.name)), c.seconds) << c.name;
  }
}

TEST_F(FsUtilsTest, SetPermissionsPassesAllBits) {
  // Covers plain modes, then set-user-ID, set-group-ID and sticky, and last no bits at all. stat
  // needs no permission on the file itself, so the check works for mode 0 too.
  for (uint32_t mode : {0644u, 0600u, 04755u, 02750u, 01777u, 0u}) {
    ASSERT_TRUE(SetPermissions(Path("file755"), mode)) << mode;
    struct stat st {};
    ASSERT_EQ(::stat(Path("file755").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // The change goes through the link, so it is file644 that ends up with 0600.
  ASSERT_TRUE(SetPermissions(Path("linkToFile"), 0600));
  EXPECT_TRUE(VerifyPermissions(Path("file644"), 0600, false));
  EXPECT_FALSE(SetPermissions(Path("missing"), 0644));
  EXPECT_FALSE(SetPermissions(Path("dangling"), 0644));
}

TEST_F(FsUtilsTest, MountFreeSpace) {
  // A path on the mount is enough: the scratch directory itself, a file in it, or a link that
  // resolves.
  for (const char* name : {"", "file644", "linkToDir"}) {
    uint32_t freeBytes = 0xDEADBEEF;
    EXPECT_TRUE(MountFreeSpace(Path(name), freeBytes)) << name;
    // The amount depends on the machine, so the test can only see that a value was stored.
    EXPECT_NE(freeBytes, 0xDEADBEEF) << name;
  }
  for (const char* name : {"missing", "dangling"}) {
    uint32_t freeBytes = 0xDEADBEEF;
    EXPECT_FALSE(MountFreeSpace(Path(name), freeBytes)) << name;
    // After a failure the caller's variable must be untouched.
    EXPECT_EQ(freeBytes, 0xDEADBEEF) << name;
  }
}

TEST(FreeBytesTest, SaturatesInsteadOfWrapping) {
  // Results beyond 32 bits stick at 0xFFFFFFFF. 65536 x 65535 is 4294901760 and still fits; one
  // block more is 2^32. In the last row the 64-bit product would wrap to 1, so the overflow has to
  // be noticed before or during the multiplication. The rows with block size 0 rule out an
  // unguarded division by it.
  static const struct {
    uint64_t blockSize;
    uint64_t blocksAvailable;
    uint32_t freeBytes;
  } cases[] = {
      {4096, 0, 0},
      {0, 1000, 0},
      {0, UINT64_MAX, 0},
      {4096, 6400, 26214400},
      {1, 0xFFFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFFF, 1, 0xFFFFFFFF},
      {65536, 65535, 4294901760u},
      {65536, 65536, 0xFFFFFFFF},   // exactly 4 GiB would wrap to 0
      {4096, 1048576, 0xFFFFFFFF},  // 4 GiB of 4 KiB blocks
      {4096, 1048577, 0xFFFFFFFF},  // would wrap to 4096
      {1, 0x100000000, 0xFFFFFFFF},
      {4096, 0x1000000000001, 0xFFFFFFFF},  // 64-bit product wraps too
      {UINT64_MAX, UINT64_MAX, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FreeBytes(c.blockSize, c.blocksAvailable), c.freeBytes) << c.blockSize << " x " << c.blocksAvailable;
  }
}

TEST_F(FsUtilsTest, ReadStringFromSysFSHandle) {
  const std::string digits = Repeat("0123456789", 200);
  static const struct {
    std::string content;
    bool result;
    std::string value;
  } cases[] = {
      {"1\n", true, "1"},
      {"abc", true, "abc"},
      {"a\nb\n", true, "a"},
      {"\nabc", true, ""},
      {std::string("ab\0cd\n", 6), true, "ab"},
      {std::string("\0x", 2), true, ""},
      {digits, true, digits.substr(0, 128)},
      {digits.substr(0, 127) + "\n", true, digits.substr(0, 127)},
      {digits.substr(0, 128) + "\n", true, digits.substr(0, 128)},  // newline beyond the read
      {"", false, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("content of " + std::to_string(c.content.size()) + " bytes: " + c.content.substr(0, 10));
    std::string name = "attr" + std::to_string(index++);
    WriteFile(Path(name), c.content);
    std::string path = Path(name);
    std::string value = "previous";
    bool result = !c.result;
    std::string output = StdoutOf([&] { result = ReadStringFromSysFSHandle(path, value); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(value, c.result ? c.value : "previous");
    EXPECT_EQ(output, c.result ? "" : "Unsuccessful read from " + path + "\n");
  }
}

TEST_F(FsUtilsTest, ReadStringFromSysFSHandleFailures) {
  // A directory can be opened, so it fails only at the read and gets the other message.
  static const struct {
    const char* name;
    const char* output;
  } cases[] = {
      {"missing", "Unable to open device path: @\n"},
      {"dangling", "Unable to open device path: @\n"},
      {"file644/below", "Unable to open device path: @\n"},
      {"dir", "Unsuccessful read from @\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    std::string value = "previous";
    bool result = true;
    EXPECT_EQ(StdoutOf([&] { result = ReadStringFromSysFSHandle(path, value); }), WithPath(c.output, path));
    EXPECT_FALSE(result);
    EXPECT_EQ(value, "previous");
  }
}

// A device attribute is read once: the rest of a value that arrives only
// after the first part was consumed is not waited for.
TEST_F(FsUtilsTest, ReadStringFromSysFSHandleReadsOnce) {
  std::string path = Path("fifo");
  struct sigaction ignore {};
  // If the reader is gone, the late write raises SIGPIPE, whose default action would end the test
  // process.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  std::atomic<bool> readerDone{false};
  std::thread writer([&] {
    int fd = -1;
    // A non-blocking open for writing fails as long as no reader has the FIFO open, so it is tried
    // again. readerDone ends the loop if the call under test returns without opening it.
    while (fd < 0 && !readerDone) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the reader opens
      std::this_thread::yield();
    }
    if (fd < 0) {
      return;
    }
    EXPECT_EQ(::write(fd, "ab", 2), 2);
    int pending = 1;
    // Holds back the second part until "ab" has been consumed, so one read cannot return both
    // parts.
    while (!readerDone && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
      std::this_thread::yield();
    }
    // Fails with EPIPE when the reader has already gone, as it should have.
    [[maybe_unused]] const ssize_t late = ::write(fd, "cd\n", 3);
    ::close(fd);
  });
  std::string value;
  bool result = ReadStringFromSysFSHandle(path, value);
  // Has to be set before the join, as both loops of the writer watch it.
  readerDone = true;
  writer.join();
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
  EXPECT_TRUE(result);
  // A helper that went on reading until the newline would return "abcd".
  EXPECT_EQ(value, "ab");
}

}  // namespace
}  // namespace norv::upgrader::utils
