/*
 * Exercises the descriptor helpers on real files, pipes and mounts: opening, full reads and
 * writes, syncing, and setting owner and mode. Failures are expected as a false, -1 or invalid
 * result with errno still telling why, so errno is usually cleared before the call. The pipe tests
 * use a second thread to force short transfers. The tests that need namespaces run in a forked
 * child, which reports to the parent through its exit code.
 */
#include "common/fdio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_test.h"

namespace norv::io {
namespace {

using norv::test::FileContent;
using norv::test::MakeFolder;
using norv::test::WriteFile;

using FdioTest = norv::test::ScratchTest;

// Trailing slashes go first, then the last name, then the slashes before it: "a/b//" becomes "a/b"
// and then "a". If nothing is left, the answer is "/" for an absolute path and "." for a relative
// one.
TEST(DirectoryOfTest, FollowsDirname) {
  static const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"/usr/lib/libsqlite3.so", "/usr/lib"},
      {"/tmp/treemend", "/tmp"},
      {"/top", "/"},
      {"/", "/"},
      {"///", "/"},
      {"//top", "/"},
      {"name", "."},
      {"name/", "."},
      {"", "."},
      {"a/b", "a"},
      {"a//b", "a"},
      {"a/b/", "a"},
      {"a/b//", "a"},
      {"/a/b/c", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryOf(c.path), c.directory) << "path \"" << c.path << "\"";
  }
}

TEST_F(FdioTest, OpenAddsCloseOnExec) {
  WriteFile(Path("file"), "x");
  // The caller never passes O_CLOEXEC in these sets, so the flag found below must have been added
  // by Open.
  static const int flagSets[] = {O_RDONLY, O_WRONLY, O_RDWR | O_APPEND};
  for (int flags : flagSets) {
    UniqueFd fd = Open(Path("file"), flags);
    ASSERT_TRUE(fd.Valid()) << flags;
    // Without this flag the descriptor would stay open in programs started by exec.
    EXPECT_TRUE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC) << flags;
  }
  UniqueFd created = Open(Path("new"), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_TRUE(created.Valid());
  EXPECT_TRUE(::fcntl(created.Get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FdioTest, OpenFailureKeepsErrno) {
  errno = 0;
  EXPECT_FALSE(Open(Path("missing"), O_RDONLY).Valid());
  // The invalid result has already been returned and destroyed by now, and errno must have
  // survived that.
  EXPECT_EQ(errno, ENOENT);
  WriteFile(Path("file"), "x");
  EXPECT_FALSE(Open(Path("file"), O_CREAT | O_EXCL | O_WRONLY, 0600).Valid());
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(FdioTest, ReadFullStopsOnlyAtEndOfFile) {
  WriteFile(Path("five"), "12345");
  UniqueFd fd = Open(Path("five"), O_RDONLY);
  ASSERT_TRUE(fd.Valid());
  char buffer[16] = {};
  // A request smaller than the file stops at its size and leaves the rest for the next call.
  EXPECT_EQ(ReadFull(fd.Get(), buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "123");
  // Asks for 16 with two bytes left. A short count means end of file, and the call after it
  // returns 0, not an error.
  EXPECT_EQ(ReadFull(fd.Get(), buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_EQ(ReadFull(fd.Get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(ReadOnce(fd.Get(), buffer, sizeof buffer), 0);
}

TEST_F(FdioTest, ReadErrorsGiveMinusOneWithErrno) {
  WriteFile(Path("file"), "abc");
  // Reading needs read access to the descriptor, so the kernel answers EBADF although it is open
  // and valid.
  UniqueFd writeOnly = Open(Path("file"), O_WRONLY);
  ASSERT_TRUE(writeOnly.Valid());
  char buffer[4];
  errno = 0;
  EXPECT_EQ(ReadFull(writeOnly.Get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EBADF);
  UniqueFd directory = Open(root_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(directory.Valid());
  errno = 0;
  EXPECT_EQ(ReadOnce(directory.Get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EISDIR);
}

// The writer hands over the next piece only once the pipe is empty, so
// ReadFull sees three short reads and must join them.
TEST(FdioPipeTest, ReadFullJoinsShortReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Lets the writer leave if the reader stops early. Otherwise it would wait forever for the pipe
  // to drain, and the join would hang.
  std::atomic<bool> readerDone{false};
  std::thread writer([&] {
    for (const char* piece : {"abc", "defg", "hi"}) {
      int pending = 1;
      // FIONREAD reports the bytes still unread in the pipe; the loop yields until the reader has
      // taken the previous piece.
      while (!readerDone && ::ioctl(writeEnd.Get(), FIONREAD, &pending) == 0 && pending > 0) {
        std::this_thread::yield();
      }
      if (readerDone || !WriteFull(writeEnd.Get(), piece, std::char_traits<char>::length(piece))) {
        return;
      }
    }
  });
  char buffer[9] = {};
  // The pieces add up to 3 + 4 + 2 = 9, exactly the buffer size. The write end is still open, so
  // ReadFull has to stop on the full count and not wait for end of file.
  ssize_t n = ReadFull(readEnd.Get(), buffer, sizeof buffer);
  // Has to be set before the join, since it is what ends the writer's loop after a short read.
  readerDone = true;
  writer.join();
  ASSERT_EQ(n, 9);
  EXPECT_EQ(std::string(buffer, 9), "abcdefghi");
}

// Does nothing, but has to be a real handler: the default action of SIGUSR1 ends the process, and
// an ignored signal would not interrupt the write.
void IgnoreSignal(int /*signal*/) {}

// A signal handler installed without SA_RESTART makes a blocked write return
// early: with the bytes written so far, or EINTR when none were.
TEST(FdioPipeTest, WriteFullSurvivesPartialWritesAndEintr) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // One megabyte is far more than a pipe holds by default on Linux, so the writer has to block and
  // can be interrupted.
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) {
    // The second term shifts the pattern by one every 251 bytes, so it does not simply repeat
    // every 256: position 0 holds 0, position 256 holds 1. A lost or doubled block therefore shows
    // up.
    data[i] = static_cast<unsigned char>(i * 7 + i / 251);
  }

  // The writing happens on the test's own thread, and the reader needs its id to aim the signals
  // at it.
  pthread_t writerThread = ::pthread_self();
  std::vector<unsigned char> received;
  std::thread reader([&] {
    unsigned char chunk[1000];
    ssize_t n = 0;
    while ((n = ReadOnce(readEnd.Get(), chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + n);
      // No more signals once the last byte is in, as there is no write left to interrupt.
      if (received.size() < data.size()) {
        ::pthread_kill(writerThread, SIGUSR1);
      }
    }
  });
  bool written = WriteFull(writeEnd.Get(), data.data(), data.size());
  // Closing the write end gives the reader its end of file; without it the join below would never
  // return.
  writeEnd.Reset();
  reader.join();
  // Restored only after the reader has ended, because a signal sent under the default action would
  // kill the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);

  EXPECT_TRUE(written);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(FdioTest, WriteFullReportsErrors) {
  WriteFile(Path("file"), "abc");
  UniqueFd readOnly = Open(Path("file"), O_RDONLY);
  ASSERT_TRUE(readOnly.Valid());
  errno = 0;
  EXPECT_FALSE(WriteFull(readOnly.Get(), "x", 1));
  EXPECT_EQ(errno, EBADF);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Writing to a pipe with no reader raises SIGPIPE, which ends the process by default. Ignoring
  // it makes the write return EPIPE instead.
  sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(WriteFull(writeEnd.Get(), "x", 1));
  EXPECT_EQ(errno, EPIPE);
  (void)::signal(SIGPIPE, previous);
}

TEST_F(FdioTest, WriteFullAppendsEveryByte) {
  UniqueFd fd = Open(Path("out"), O_CREAT | O_WRONLY, 0644);
  ASSERT_TRUE(fd.Valid());
  std::string big(300000, 'q');
  ASSERT_TRUE(WriteFull(fd.Get(), "head", 4));
  ASSERT_TRUE(WriteFull(fd.Get(), big.data(), big.size()));
  // A write of zero bytes succeeds and adds nothing.
  ASSERT_TRUE(WriteFull(fd.Get(), "", 0));
  EXPECT_EQ(FileContent(Path("out")), "head" + big);
}

// Positioned writes land at their offsets and leave the file offset alone.
TEST_F(FdioTest, PWriteFullWritesAtTheOffsetOnly) {
  UniqueFd fd = Open(Path("out"), O_CREAT | O_RDWR, 0644);
  ASSERT_TRUE(fd.Valid());
  std::string big(300000, 'p');
  ASSERT_TRUE(WriteFull(fd.Get(), "0123456789", 10));
  // Starting at offset 4 this covers "456789" and runs on past the old end, leaving "0123" in
  // front. The next call then turns "12" into "ab".
  ASSERT_TRUE(PWriteFull(fd.Get(), big.data(), big.size(), 4));
  ASSERT_TRUE(PWriteFull(fd.Get(), "ab", 2, 1));
  // Still 10, where the plain write ended; the positioned writes did not move it.
  EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 10);
  EXPECT_EQ(FileContent(Path("out")), "0ab3" + big);

  UniqueFd readOnly = Open(Path("out"), O_RDONLY);
  ASSERT_TRUE(readOnly.Valid());
  errno = 0;
  EXPECT_FALSE(PWriteFull(readOnly.Get(), "x", 1, 0));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FdioTest, SyncFdAndSyncDirectory) {
  WriteFile(Path("file"), "abc");
  MakeFolder(Path("dir"));
  // A read-only descriptor is enough for a sync.
  UniqueFd fd = Open(Path("file"), O_RDONLY);
  ASSERT_TRUE(fd.Valid());
  EXPECT_TRUE(SyncFd(fd.Get()));
  errno = 0;
  EXPECT_FALSE(SyncFd(-1));
  EXPECT_EQ(errno, EBADF);

  // A regular file is refused with ENOTDIR, so the path must really be opened as a folder and not
  // merely synced.
  static const struct {
    const char* name;
    bool ok;
    int error;
  } cases[] = {
      {"", true, 0},
      {"dir", true, 0},
      {"missing", false, ENOENT},
      {"file", false, ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(SyncDirectory(Path(c.name)), c.ok) << c.name;
    // errno means something only after a failure; a successful call may leave anything in it.
    if (!c.ok) {
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
}

// A file system that stops taking changes under an open directory (as ext4
// does with errors=remount-ro after an error) makes the sync fail: syncfs
// itself answers success there and writes nothing. Seen on a tmpfs of a
// private mount namespace, remounted read-only.
TEST_F(FdioTest, SyncFileSystemFailsOnceTheFileSystemTurnedReadOnly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounts a tmpfs in a mount namespace of its own";
  }
  const std::string mountPoint = Path("fs");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  // The child changes its own mount namespace, so the parent's mounts are untouched and the tmpfs
  // goes away with the child. It leaves through _exit, which skips the cleanup that belongs to the
  // parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Codes: 1 setup failed, 2 failed while writable, 3 succeeded once read-only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("fdio-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(1);
    }
    // Opened while the mount is writable and kept across the remount, as the change has to be
    // noticed through a descriptor that is already open.
    const UniqueFd fd = Open(mountPoint, O_RDONLY | O_DIRECTORY);
    if (!fd.Valid()) {
      ::_exit(1);
    }
    // The writable case must succeed first; otherwise a helper that always fails would pass the
    // test.
    if (!SyncFileSystem(fd.Get())) {
      ::_exit(2);
    }
    if (::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(1);
    }
    ::_exit(SyncFileSystem(fd.Get()) ? 3 : 0);
  }
  int status = 0;
  // The child's result arrives only through its exit code: a gtest failure recorded there would
  // stay in its copy of memory.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) {
    // User-mode emulation (the armhf unit tests) may refuse the namespace.
    GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 failed while writable, 3 succeeded once read-only";
}

// A change of owner the kernel refuses is a failure, and the mode is then
// left alone: in a user namespace that maps only its root, uid 1000 does not
// exist and no file can be given to it.
TEST_F(FdioTest, OwnerTheSystemRefusesIsReportedAndTheModeKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "maps this process's root into a namespace of its own";
  }
  const std::string path = Path("file");
  // Starts at 0600 so that the 0644 requested below would be visible if it were applied.
  WriteFile(Path("file"), "content", 0600);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each map line gives the first id inside, the first id outside and a count, so "0 0 1" maps
  // root alone and leaves uid 1000 without a meaning. Denying setgroups comes first because the
  // kernel may demand it before the group map is written.
  if (child == 0) {
    // Codes: 1 setup failed, 2 reported success, 3 wrong errno, 4 mode changed.
    if (::unshare(CLONE_NEWUSER) != 0 || !norv::test::WriteWholeFile("/proc/self/setgroups", "deny") ||
        !norv::test::WriteWholeFile("/proc/self/uid_map", "0 0 1") ||
        !norv::test::WriteWholeFile("/proc/self/gid_map", "0 0 1")) {
      ::_exit(1);
    }
    const UniqueFd fd = Open(path, O_RDONLY);
    if (!fd.Valid()) {
      ::_exit(1);
    }
    errno = 0;
    // A group of -1 asks for no change, as with chown, so only the owner can cause the refusal.
    if (SetOwnerAndMode(fd.Get(), 1000, static_cast<gid_t>(-1), 0644)) {
      ::_exit(2);
    }
    // EINVAL is the kernel's answer to an id that has no mapping in the namespace.
    if (errno != EINVAL) {
      ::_exit(3);
    }
    struct stat st {};
    ::_exit(::fstat(fd.Get(), &st) == 0 && (st.st_mode & 07777) == 0600 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) {
    // User-mode emulation (the armhf unit tests) runs no user namespace.
    GTEST_SKIP() << "no user namespace with only uid 0 mapped can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 reported success, 3 wrong errno, 4 mode changed";
}

}  // namespace
}  // namespace norv::io
