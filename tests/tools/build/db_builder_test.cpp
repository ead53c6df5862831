#include "tools/build/db_builder.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tests/tools/db_test_support.h"

namespace norv::tools {
namespace {

using norv::test::DbContent;
using norv::test::DbDirectory;
using norv::test::DbFile;
using norv::test::DbLink;
using norv::test::ScratchTest;

std::string ParentOf(const std::string& devicePath) {
  size_t slash = devicePath.rfind('/');
  return slash == 0 ? "/" : devicePath.substr(0, slash);
}

// A small root file system covering what the builder must handle: nested
// directories with assorted bits (sticky, set-user-ID), file sizes around
// the read and output chunk sizes, links of every kind, odd names, and
// entries that cannot be stored.
class SampleTree : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_, 0755);

    Dir("/bin", 0755);
    File("/bin/busybox", norv::test::Noise(8193, 1), 04755);
    Link("/bin/sh", "busybox");
    Dir("/etc", 0755);
    File("/etc/empty", "", 0600);
    File("/etc/one", "x", 0644);
    File("/etc/with blank", norv::test::Noise(8192, 2), 0640);
    File("/etc/quote'\"\\", norv::test::Text(100), 0444);
    File("/etc/ünïcødé ✓", norv::test::Text(10), 0755);
    Link("/etc/passwd-abs", "/etc/passwd");
    Link("/etc/dangling", "../nowhere/at all");
    Dir("/usr", 0755);
    Dir("/usr/lib", 0755);
    Dir("/usr/lib/a", 0750);
    Dir("/usr/lib/a/b", 0700);
    Dir("/usr/lib/a/b/c", 0555);
    File("/usr/lib/a/b/c/big.txt", norv::test::Words(size_t{300} * 1024, 7), 0644);
    File("/usr/lib/a/b/noise", norv::test::Noise(200 * 1024 + 1, 3), 0600);
    Link("/usr/share", "lib");  // a link to a directory is stored, not entered
    Dir("/tmp", 01777);
    Dir("/srv", 0700);
    Dir("/run", 0755);
    // Outside /run, whose contents the default excludes leave out unexamined.
    ASSERT_EQ(::mkfifo(HostPath("/srv/fifo").c_str(), 0644), 0);
    MakeSocket(HostPath("/srv/sock"));

    // Bits last, so that read-only directories could still be filled.
    for (const auto& [path, mode] : directoryModes_) {
      ASSERT_EQ(::chmod(HostPath(path).c_str(), mode), 0) << path;
    }
  }

  void TearDown() override {
    for (const auto& entry : directoryModes_) {
      ::chmod(HostPath(entry.first).c_str(), 0700);
    }
    ScratchTest::TearDown();
  }

  std::string HostPath(const std::string& devicePath) const { return rootfs_ + devicePath; }

  void Dir(const std::string& devicePath, mode_t mode) {
    norv::test::MakeFolder(HostPath(devicePath), 0700);
    directoryModes_.emplace_back(devicePath, mode);
    expectedDirs_[devicePath] = mode & 0777;
  }

  void File(const std::string& devicePath, const std::string& content, mode_t mode) {
    norv::test::WriteFile(HostPath(devicePath), content, mode);
    expectedFiles_[devicePath] = {content, mode & 0777};
  }

  void Link(const std::string& devicePath, const std::string& target) {
    norv::test::MakeSymlink(target, HostPath(devicePath));
    expectedLinks_[devicePath] = target;
  }

  static void MakeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << "scratch path too long for a socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(bound, 0) << std::strerror(error);
  }

  // Builds into Path(name) and reads the result back.
  void Build(const std::string& name, DbBuildOptions options, DbContent& content) {
    options.warn = [this](const std::string& message) { warnings_.push_back(message); };
    std::string error;
    ASSERT_TRUE(BuildDatabase(rootfs_, Path(name), options, summary_, error)) << error;
    ASSERT_TRUE(norv::test::ReadDatabase(Path(name), content));
  }

  struct ExpectedFile {
    std::string content;
    int64_t perm = 0;
  };

  std::string rootfs_;
  std::vector<std::pair<std::string, mode_t>> directoryModes_;
  std::map<std::string, int64_t> expectedDirs_;
  std::map<std::string, ExpectedFile> expectedFiles_;
  std::map<std::string, std::string> expectedLinks_;
  std::vector<std::string> warnings_;
  DbBuildSummary summary_;
};

TEST_F(SampleTree, ListsEveryEntryWithItsLowNinePermissionBits) {
  DbContent db;
  ASSERT_NO_FATAL_FAILURE(Build("fs.db", DbBuildOptions(), db));
  EXPECT_TRUE(db.typeErrors.empty()) << ::testing::PrintToString(db.typeErrors);

  std::map<std::string, int64_t> dirs;
  for (const DbDirectory& row : db.dirs) {
    dirs[row.path] = row.perm;
  }
  EXPECT_EQ(dirs, expectedDirs_);
  EXPECT_EQ(dirs.at("/tmp"), 0777) << "sticky bit must not be stored";

  std::map<std::string, int64_t> filePerms;
  std::map<std::string, int64_t> expectedFilePerms;
  for (const DbFile& row : db.files) {
    filePerms[row.path] = row.perm;
  }
  for (const auto& [path, file] : expectedFiles_) {
    expectedFilePerms[path] = file.perm;
  }
  EXPECT_EQ(filePerms, expectedFilePerms);
  EXPECT_EQ(filePerms.at("/bin/busybox"), 0755) << "set-user-ID must not be stored";

  std::map<std::string, std::string> links;
  for (const DbLink& row : db.links) {
    links[row.path] = row.target;
  }
  EXPECT_EQ(links, expectedLinks_);

  EXPECT_EQ(summary_.directories, db.dirs.size());
  EXPECT_EQ(summary_.files, db.files.size());
  EXPECT_EQ(summary_.links, db.links.size());
}

TEST_F(SampleTree, ContentDecodesToTheFileAndMatchesSizeAndLowercaseDigest) {
  DbContent db;
  ASSERT_NO_FATAL_FAILURE(Build("fs.db", DbBuildOptions(), db));
  ASSERT_EQ(db.files.size(), expectedFiles_.size());
  for (const DbFile& row : db.files) {
    SCOPED_TRACE(row.path);
    ASSERT_GE(row.blob.size(), 12u);
    lzma_stream_flags flags;
    ASSERT_EQ(lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(row.blob.data())), LZMA_OK);
    EXPECT_EQ(flags.check, LZMA_CHECK_CRC64);

    std::string decoded;
    ASSERT_EQ(norv::test::XzDecode(row.blob, decoded), LZMA_STREAM_END) << "must decode within 16 MiB";
    EXPECT_EQ(decoded, expectedFiles_.at(row.path).content);
    EXPECT_EQ(row.size, static_cast<int64_t>(decoded.size()));
    EXPECT_EQ(row.sha1sum, norv::test::Sha1Hex(decoded));
    EXPECT_EQ(row.sha1sum.size(), 40u);
    EXPECT_EQ(row.sha1sum.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(SampleTree, PathsAreAbsoluteAndDirectoriesComeAfterTheirParents) {
  DbContent db;
  ASSERT_NO_FATAL_FAILURE(Build("fs.db", DbBuildOptions(), db));

  std::set<std::string> seenDirs;
  for (const DbDirectory& row : db.dirs) {
    const std::string parent = ParentOf(row.path);
    EXPECT_TRUE(parent == "/" || seenDirs.count(parent) == 1) << row.path << " comes before its parent";
    seenDirs.insert(row.path);
  }
  std::vector<std::string> all(seenDirs.begin(), seenDirs.end());
  for (const DbFile& row : db.files) {
    EXPECT_TRUE(ParentOf(row.path) == "/" || seenDirs.count(ParentOf(row.path)) == 1) << row.path;
    all.push_back(row.path);
  }
  for (const DbLink& row : db.links) {
    EXPECT_TRUE(ParentOf(row.path) == "/" || seenDirs.count(ParentOf(row.path)) == 1) << row.path;
    all.push_back(row.path);
  }
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "a path is listed twice";
  EXPECT_EQ(unique.count("/"), 0u) << "the root itself is not listed";
  for (const std::string& path : all) {
    EXPECT_EQ(path[0], '/') << path;
    EXPECT_NE(path.back(), '/') << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
    EXPECT_EQ(path.find(root_), std::string::npos) << path << " carries the host path";
  }
}

TEST_F(SampleTree, PathIsUniqueSoTheRepairLookupIsAnIndexSearch) {
  DbContent db;
  ASSERT_NO_FATAL_FAILURE(Build("fs.db", DbBuildOptions(), db));
  for (const char* table : {"dirs", "files", "links"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(norv::test::UniqueColumns(Path("fs.db"), table), std::vector<std::string>{"path"});

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Path("fs.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
    const std::string sql = std::string("EXPLAIN QUERY PLAN SELECT * FROM ") + table + " WHERE path = ?1";
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    std::string plan;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    }
    sqlite3_finalize(statement);
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
  }
}

TEST_F(SampleTree, LeavesOutFifosAndSocketsWithAWarning) {
  DbContent db;
  ASSERT_NO_FATAL_FAILURE(Build("fs.db", DbBuildOptions(), db));
  ASSERT_EQ(warnings_.size(), 2u) << ::testing::PrintToString(warnings_);
  EXPECT_NE(warnings_[0].find(HostPath("/srv/fifo")), std::string::npos) << warnings_[0];
  EXPECT_NE(warnings_[0].find("FIFO"), std::string::npos) << warnings_[0];
  EXPECT_NE(warnings_[1].find(HostPath("/srv/sock")), std::string::npos) << warnings_[1];
  EXPECT_NE(warnings_[1].find("socket"), std::string::npos) << warnings_[1];
  EXPECT_EQ(summary_.skipped, 2u);
}

TEST_F(SampleTree, SameTreeGivesTheSameBytes) {
  DbContent first;
  DbContent second;
  ASSERT_NO_FATAL_FAILURE(Build("first.db", DbBuildOptions(), first));
  // Given through a link, the root is followed; nothing below it is.
  ASSERT_EQ(::symlink(rootfs_.c_str(), Path("root-link").c_str()), 0);
  rootfs_ = Path("root-link");
  ASSERT_NO_FATAL_FAILURE(Build("second.db", DbBuildOptions(), second));
  EXPECT_TRUE(first == second);
  EXPECT_EQ(norv::test::ReadFile(Path("first.db")), norv::test::ReadFile(Path("second.db")));
}

TEST_F(SampleTree, ContentSpilledToATemporaryFileIsStoredUnchanged) {
  DbContent inMemory;
  DbContent spilled;
  ASSERT_NO_FATAL_FAILURE(Build("memory.db", DbBuildOptions(), inMemory));
  DbBuildOptions options;
  options.memoryLimit = 1;  // every blob, even an empty file's, goes through the temporary file
  ASSERT_NO_FATAL_FAILURE(Build("spilled.db", options, spilled));
  EXPECT_TRUE(inMemory == spilled);
  EXPECT_EQ(norv::test::List(root_), (std::vector<std::string>{"memory.db", "root", "spilled.db"}))
      << "temporary files left behind";
}

TEST_F(SampleTree, XzPresetChangesTheBlobNotWhatItDecodesTo) {
  static const struct { const char* preset; } cases[] = {{"0"}, {"6"}, {"9e"}};
  std::map<std::string, std::string> blobs;  // preset -> blob of the big text file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    DbBuildOptions options;
    ASSERT_TRUE(ParseXzPreset(c.preset, options.xzPreset));
    DbContent db;
    ASSERT_NO_FATAL_FAILURE(Build(std::string("preset") + c.preset + ".db", options, db));
    for (const DbFile& row : db.files) {
      std::string decoded;
      ASSERT_EQ(norv::test::XzDecode(row.blob, decoded), LZMA_STREAM_END) << row.path;
      EXPECT_EQ(decoded, expectedFiles_.at(row.path).content) << row.path;
      if (row.path == "/usr/lib/a/b/c/big.txt") {
        blobs[c.preset] = row.blob;
      }
    }
  }
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_NE(blobs["0"], blobs["6"]);
  EXPECT_NE(blobs["6"], blobs["9e"]);
  EXPECT_LT(blobs["9e"].size(), blobs["0"].size());
}

class DbBuilderTest : public ScratchTest {};

TEST_F(DbBuilderTest, ReportsProgressOnlyForLargeTrees) {
  static const struct {
    uint64_t files;
    std::vector<uint64_t> reports;  // file counts reported, the last one final
  } cases[] = {
      {kProgressInterval - 1, {}},
      {2 * kProgressInterval + 88, {kProgressInterval, 2 * kProgressInterval, 2 * kProgressInterval + 88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    const std::string rootfs = Path("root" + std::to_string(c.files));
    norv::test::MakeFolder(rootfs);
    norv::test::MakeFolder(rootfs + "/d");
    for (uint64_t i = 0; i < c.files; ++i) {
      norv::test::WriteFile(rootfs + "/d/f" + std::to_string(i), "ab");
    }
    std::vector<DbBuildProgress> reports;
    DbBuildOptions options;
    options.progress = [&reports](const DbBuildProgress& progress) { reports.push_back(progress); };
    DbBuildSummary summary;
    std::string error;
    ASSERT_TRUE(BuildDatabase(rootfs, rootfs + ".db", options, summary, error)) << error;
    ASSERT_EQ(reports.size(), c.reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].files, c.reports[i]);
      EXPECT_EQ(reports[i].contentBytes, 2 * c.reports[i]);
      EXPECT_EQ(reports[i].finished, i + 1 == reports.size());
    }
  }
}

TEST_F(DbBuilderTest, ReportsProgressWithinALargeFile) {
  const std::string rootfs = Path("root");
  norv::test::MakeFolder(rootfs);
  norv::test::WriteFile(rootfs + "/big", norv::test::Noise(250000, 8));
  std::vector<DbBuildProgress> reports;
  DbBuildOptions options;
  options.progressBytes = 100000;
  options.progress = [&reports](const DbBuildProgress& progress) { reports.push_back(progress); };
  DbBuildSummary summary;
  std::string error;
  ASSERT_TRUE(BuildDatabase(rootfs, Path("fs.db"), options, summary, error)) << error;
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().files, 0u);
  EXPECT_GE(reports.front().contentBytes, 100000u);
  EXPECT_LT(reports.front().contentBytes, 250000u);
  EXPECT_FALSE(reports.front().finished);
  EXPECT_EQ(reports.back().files, 1u);
  EXPECT_EQ(reports.back().contentBytes, 250000u);
  EXPECT_TRUE(reports.back().finished);
}

// Makes a sparse file of 4 GiB; false when this file system cannot.
bool MakeSparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DbBuilderTest, RefusesWhatTheDatabaseCannotHoldAndKeepsTheOldOutput) {
  static const struct {
    const char* name;
    const char* errorText;
  } cases[] = {
      {"missing root", "cannot examine root file system"},
      {"root is a file", "is not a directory"},
      {"output inside the tree", "inside the tree"},
      {"four GiB file", "huge: it is 4294967296 bytes; the database holds only files smaller than 4 GiB"},  // may skip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = Path(c.name);
    norv::test::MakeFolder(base);
    std::string rootfs = base + "/root";
    std::string output = base + "/out/fs.db";
    norv::test::MakeFolder(rootfs);
    norv::test::MakeFolder(base + "/out");
    norv::test::MakeFolder(rootfs + "/lib");
    norv::test::WriteFile(rootfs + "/lib/small", "small");
    norv::test::WriteFile(output, "old");
    const std::string name = c.name;
    if (name == "missing root") {
      rootfs = base + "/nothing";
    } else if (name == "root is a file") {
      rootfs = output;
    } else if (name == "output inside the tree") {
      output = rootfs + "/lib/fs.db";
    } else if (!MakeSparseFile(rootfs + "/lib/huge", off_t{1} << 32)) {
      GTEST_SKIP() << "the scratch file system (" << root_ << ") cannot hold a sparse 4 GiB file";
    }
    const std::vector<std::string> libBefore = norv::test::List(base + "/root/lib");

    DbBuildSummary summary;
    summary.files = 12345;
    std::string error;
    EXPECT_FALSE(BuildDatabase(rootfs, output, DbBuildOptions(), summary, error));
    EXPECT_NE(error.find(c.errorText), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(summary.files, 12345u) << "summary written on failure";
    EXPECT_EQ(norv::test::ReadFile(base + "/out/fs.db"), "old");
    EXPECT_EQ(norv::test::List(base + "/out"), std::vector<std::string>{"fs.db"}) << "temporary files left behind";
    EXPECT_EQ(norv::test::List(base + "/root/lib"), libBefore) << "temporary files left behind";
  }
}

}  // namespace
}  // namespace norv::tools
