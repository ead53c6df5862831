#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sqlite_query.h"
#include "tests/tools/db_test_support.h"

namespace norv::tools {
namespace {

using norv::test::ProgramRun;

constexpr uid_t kUser = 1000;

// Runs fwpack in this process on a thread of its own that is uid and gid
// 1000 without supplementary groups, as an ordinary user's shell would be.
// The raw system calls change that thread alone (the C library's wrappers
// would change every thread of the test), and the threads it starts
// inherit its credentials.
ProgramRun RunAs(bool asUser, const std::vector<std::string>& args) {
  if (!asUser) {
    return norv::test::RunFwpack(args);
  }
  ProgramRun run;
  std::thread thread([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kUser, kUser, kUser) != 0 ||
        ::syscall(SYS_setresuid, kUser, kUser, kUser) != 0) {
      run.status = -1;
      run.err = std::string("cannot become uid 1000: ") + std::strerror(errno);
      return;
    }
    run = norv::test::RunFwpack(args);
  });
  thread.join();
  return run;
}

// A tree whose top folder and entries belong to chosen owners, with an
// output folder uid 1000 may write in.
class TreeOwnerTest : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_, 0755);
    norv::test::MakeFolder(rootfs_ + "/etc", 0755);
    norv::test::WriteFile(rootfs_ + "/etc/hostname", "device\n", 0644);
    norv::test::WriteFile(Path("table"), "/etc/hostname f 644 7 7 - - - - -\n", 0644);
    norv::test::MakeFolder(Path("out"), 0755);
    ASSERT_EQ(::chown(Path("out").c_str(), kUser, kUser), 0) << "needs root";
  }

  void Own(uid_t top, uid_t entries) {
    for (const char* path : {"/etc", "/etc/hostname"}) {
      ASSERT_EQ(::chown((rootfs_ + path).c_str(), entries, entries), 0);
    }
    ASSERT_EQ(::chown(rootfs_.c_str(), top, top), 0);
  }

  // fwpack db, or fwpack build, of the tree into output with options, where
  // "TABLE" stands for the device table's path.
  std::vector<std::string> Call(bool build, const std::string& output, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"db", rootfs_, "-o", output};
    if (build) {
      args = {"build", "--rootfs", rootfs_, "--validator", "/bin/true", "--sqlite", "/bin/true", "-o", output};
    }
    for (const std::string& option : options) {
      args.push_back(option == "TABLE" ? Path("table") : option);
    }
    return args;
  }

  void ExpectRefused(const ProgramRun& result, bool build) {
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(std::string(build ? "fwpack build" : "fwpack db") + ": root file system " + rootfs_ +
                              " belongs to uid 1000, not root"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("give --all-root to store every owner as 0, or --keep-owners"), std::string::npos)
        << result.err;
    EXPECT_TRUE(norv::test::List(Path("out")).empty()) << "nothing is written";
  }

  std::string rootfs_;
};

TEST_F(TreeOwnerTest, ATreeRootDoesNotOwnIsRefusedUnlessTheOwnersAreSaidToBeMeant) {
  static const struct {
    const char* name;
    uid_t top;
    uid_t entries;
    bool asUser;
    std::vector<std::string> options;
    const char* owner;  // stored for /etc/hostname, or nullptr: refused
  } cases[] = {
      {"a user's own tree", kUser, kUser, true, {}, nullptr},
      {"a user's own tree with a device table alone", kUser, kUser, true, {"--device-table", "TABLE"}, nullptr},
      {"a user's tree built by root", kUser, kUser, false, {}, nullptr},
      {"--all-root", kUser, kUser, true, {"--all-root"}, "0"},
      {"--all-root and a device table", kUser, kUser, true, {"--all-root", "--device-table", "TABLE"}, "7"},
      {"--keep-owners", kUser, kUser, true, {"--keep-owners"}, "1000"},
      {"root's tree holding a user's files", 0, kUser, false, {}, "1000"},
      {"root's tree, read by a user", 0, 0, true, {}, "0"},
  };
  for (const auto& c : cases) {
    for (const bool build : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (build ? ", fwpack build" : ", fwpack db"));
      Own(c.top, c.entries);
      const std::string output = Path(build ? "out/package" : "out/fs.db");
      const ProgramRun result = RunAs(c.asUser, Call(build, output, c.options));
      if (c.owner == nullptr) {
        ExpectRefused(result, build);
        continue;
      }
      ASSERT_EQ(result.status, 0) << result.err;
      for (const char* column : {"uid", "gid"}) {
        if (!build) {
          EXPECT_EQ(norv::test::QueryInteger(
                        output, std::string("SELECT ") + column + " FROM files WHERE path = '/etc/hostname'"),
                    std::stoll(c.owner))
              << column;
        }
      }
      ASSERT_EQ(::unlink(output.c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace norv::tools
