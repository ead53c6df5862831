// The builder on worker threads: the database does not depend on how many
// files are encoded at once, and a file that cannot be read ends the build
// naming it, in walk order, leaving nothing behind.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "format/database_schema.h"
#include "tests/tools/db_test_support.h"
#include "tools/build/build_jobs.h"
#include "tools/build/db_builder.h"
#include "tools/build/delta_base.h"

namespace norv::tools {
namespace {

// Large enough to go through a temporary file with kSpillLimit.
constexpr size_t kSpillLimit = size_t{64} * 1024;

// Many small files in several directories, with links and empty files
// between them, and a few noise files far above the spill limit.
class ManyFilesTree : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_);
    for (int d = 0; d < 6; ++d) {
      const std::string dir = rootfs_ + "/d" + std::to_string(d);
      norv::test::MakeFolder(dir);
      for (int f = 0; f < 120; ++f) {
        const std::string name = dir + "/f" + std::to_string(f);
        const size_t size = static_cast<size_t>((f * 37 + d * 11) % 3000);
        norv::test::WriteFile(name, f % 3 == 0 ? norv::test::Noise(size, f) : norv::test::Words(size, f));
        if (f % 25 == 0) {
          norv::test::MakeSymlink("f" + std::to_string(f), name + ".link");
          norv::test::MakeFolder(name + ".dir");
        }
      }
      if (d % 2 == 0) {
        norv::test::WriteFile(dir + "/large", norv::test::Noise(size_t{600} * 1024 + 1 + d, 100 + d));
      }
    }
    norv::test::MakeFolder(Path("out"));
  }

  [[nodiscard]] DbBuildOptions Options(unsigned jobs) const {
    DbBuildOptions options;
    options.jobs = jobs;
    options.memoryLimit = kSpillLimit;
    return options;
  }

  // Builds at the given number of jobs into out/NAME and returns its bytes.
  std::string Build(const std::string& name, const DbBuildOptions& options) {
    DbBuildSummary summary;
    std::string error;
    EXPECT_TRUE(BuildDatabase(rootfs_, Path("out/" + name), options, summary, error)) << error;
    EXPECT_EQ(summary.files, 6u * 120u + 3u);
    return norv::test::FileContent(Path("out/" + name));
  }

  std::string rootfs_;
};

TEST_F(ManyFilesTree, OutputIsTheSameBytesWhateverTheNumberOfJobs) {
  const std::string one = Build("j1.db", Options(1));
  ASSERT_FALSE(one.empty());
  static const struct {
    const char* name;
    unsigned jobs;
  } cases[] = {{"j8.db", 8}, {"j8-again.db", 8}, {"j3.db", 3}, {"default.db", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Build(c.name, Options(c.jobs)) == one) << "database differs from -j 1";
  }
  // A small in-flight budget makes the walk wait on the workers all the time.
  DbBuildOptions tight = Options(8);
  tight.memoryLimit = 1;
  EXPECT_TRUE(Build("spill-everything.db", tight) == Build("spill-everything-j1.db", [&] {
                DbBuildOptions serial = tight;
                serial.jobs = 1;
                return serial;
              }()));
  // The mark in the header: application_id (big-endian at byte 68) and
  // user_version (at byte 60).
  ASSERT_GE(one.size(), 100u);
  auto headerNumber = [&](size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      value = value << 8 | static_cast<unsigned char>(one[offset + i]);
    }
    return value;
  };
  EXPECT_EQ(headerNumber(68), static_cast<uint32_t>(format::kApplicationId));
  EXPECT_EQ(headerNumber(60), static_cast<uint32_t>(format::kFormatVersion));
  norv::test::DbContent content;
  ASSERT_TRUE(norv::test::ReadDatabase(Path("out/j1.db"), content));
  for (const norv::test::DbFile& file : content.files) {
    std::string decoded;
    ASSERT_EQ(norv::test::XzDecode(file.blob, decoded), LZMA_STREAM_END) << file.path;
    ASSERT_EQ(decoded, norv::test::FileContent(rootfs_ + file.path)) << file.path;
  }
  EXPECT_EQ(norv::test::ListFolder(Path("out")),
            (std::vector<std::string>{"default.db", "j1.db", "j3.db", "j8-again.db", "j8.db", "spill-everything-j1.db",
                                      "spill-everything.db"}))
      << "temporary files left behind";
}

// With a small piece size the large files go through the pieces: every
// worker compresses pieces of them while the walk goes on, and the blobs
// must still be the same bytes, one stream per piece, at any number of jobs.
TEST_F(ManyFilesTree, LargeFilesInPiecesAreTheSameBytesWhateverTheNumberOfJobs) {
  constexpr uint64_t kPiece = uint64_t{16} * 1024;
  const auto pieced = [&](unsigned jobs, size_t memoryLimit) {
    DbBuildOptions options = Options(jobs);
    options.pieceSize = kPiece;
    options.memoryLimit = memoryLimit;
    return options;
  };
  const std::string one = Build("j1.db", pieced(1, kSpillLimit));
  ASSERT_FALSE(one.empty());
  EXPECT_TRUE(Build("j8.db", pieced(8, kSpillLimit)) == one) << "database differs from -j 1";
  EXPECT_TRUE(Build("j3.db", pieced(3, kSpillLimit)) == one) << "database differs from -j 1";
  EXPECT_TRUE(Build("j8-spill.db", pieced(8, 1)) == one) << "spilled content differs";
  EXPECT_FALSE(Build("whole.db", Options(1)) == one) << "no file went through the pieces";

  norv::test::DbContent content;
  ASSERT_TRUE(norv::test::ReadDatabase(Path("out/j8.db"), content));
  int large = 0;
  for (const norv::test::DbFile& file : content.files) {
    const std::string original = norv::test::FileContent(rootfs_ + file.path);
    std::string decoded;
    ASSERT_EQ(norv::test::XzDecode(file.blob, decoded), LZMA_STREAM_END) << file.path;
    ASSERT_TRUE(decoded == original) << file.path;
    std::vector<uint64_t> streams;
    ASSERT_TRUE(norv::test::XzStreamSizes(file.blob, streams)) << file.path;
    const uint64_t size = original.size();
    const size_t expected = size > kPiece ? static_cast<size_t>((size + kPiece - 1) / kPiece) : 1;
    EXPECT_EQ(streams.size(), expected) << file.path;
    large += size > kPiece ? 1 : 0;
  }
  EXPECT_EQ(large, 3);
}

// The pieces of one file at the sizes around the piece size, and a file that
// changed between the walk and its reading: the row always holds what was
// read, in the streams it was read in.
TEST_F(ManyFilesTree, PiecesEndAtTheFileNotAtItsWalkedSize) {
  constexpr size_t kPiece = 4096;
  const struct {
    const char* name;
    size_t walked;  // the size the walk sees
    size_t read;    // the size when the file is read
    std::vector<uint64_t> streams;
  } cases[] = {
      {"one piece exactly", kPiece, kPiece, {kPiece}},
      {"one byte over", kPiece + 1, kPiece + 1, {kPiece, 1}},
      {"two pieces exactly", 2 * kPiece, 2 * kPiece, {kPiece, kPiece}},
      {"two and a bit", 2 * kPiece + 7, 2 * kPiece + 7, {kPiece, kPiece, 7}},
      {"emptied after the walk", 3 * kPiece, 0, {0}},
      {"shrunk after the walk", 3 * kPiece, kPiece + 5, {kPiece, 5}},
      {"grown after the walk", kPiece + 1, 3 * kPiece, {kPiece, kPiece, kPiece}},
  };
  const std::string tree = Path("piece-tree");
  norv::test::MakeFolder(tree);
  const std::string file = tree + "/file";
  for (const unsigned jobs : {1u, 4u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at -j " + std::to_string(jobs));
      const std::string walked = norv::test::Noise(c.walked, 3);
      const std::string read = norv::test::Words(c.read, 5);
      norv::test::WriteFile(file, walked);
      DbBuildOptions options = Options(jobs);
      options.pieceSize = kPiece;
      options.beforeOpen = [&](const std::string&) { norv::test::WriteFile(file, read); };
      DbBuildSummary summary;
      std::string error;
      ASSERT_TRUE(BuildDatabase(tree, Path("out/piece.db"), options, summary, error)) << error;
      norv::test::DbContent content;
      ASSERT_TRUE(norv::test::ReadDatabase(Path("out/piece.db"), content));
      ASSERT_EQ(content.files.size(), 1u);
      const norv::test::DbFile& row = content.files[0];
      EXPECT_EQ(row.size, static_cast<int64_t>(c.read));
      EXPECT_EQ(row.sha1sum, norv::test::Sha1Hex(read));
      std::string decoded;
      ASSERT_EQ(norv::test::XzDecode(row.blob, decoded), LZMA_STREAM_END);
      EXPECT_TRUE(decoded == read);
      std::vector<uint64_t> streams;
      ASSERT_TRUE(norv::test::XzStreamSizes(row.blob, streams));
      EXPECT_EQ(streams, c.streams);
    }
  }
}

TEST_F(ManyFilesTree, DeltaIsTheSameBytesWhateverTheNumberOfJobs) {
  ASSERT_FALSE(Build("base.db", Options(1)).empty());
  DeltaBase base;
  std::string error;
  ASSERT_TRUE(base.Load(Path("out/base.db"), error)) << error;
  const std::string oldLarge = norv::test::FileContent(rootfs_ + "/d2/large");
  norv::test::WriteFile(rootfs_ + "/d1/f5", "changed");
  norv::test::WriteFile(rootfs_ + "/d2/large", norv::test::Noise(size_t{600} * 1024 + 3, 7));
  // The changed large file whole, and in pieces.
  for (const uint64_t pieceSize : {kContentPieceSize, uint64_t{16} * 1024}) {
    SCOPED_TRACE(pieceSize);
    std::string deltas[2];
    const unsigned jobs[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(jobs[i]);
      DbBuildOptions options = Options(jobs[i]);
      options.base = &base;
      options.pieceSize = pieceSize;
      DbBuildSummary summary;
      const std::string output = Path("out/delta" + std::to_string(jobs[i]) + ".db");
      ASSERT_TRUE(BuildDatabase(rootfs_, output, options, summary, error)) << error;
      EXPECT_EQ(summary.unchanged, summary.files - 2);
      deltas[i] = norv::test::FileContent(output);
    }
    EXPECT_FALSE(deltas[0].empty());
    EXPECT_TRUE(deltas[0] == deltas[1]) << "delta differs between -j 1 and -j 8";
    norv::test::DbContent content;
    ASSERT_TRUE(norv::test::ReadDatabase(Path("out/delta8.db"), content));
    for (const norv::test::DbFile& file : content.files) {
      if (file.path == "/d2/large") {
        std::string decoded;
        ASSERT_TRUE(norv::test::StoredContent(Path("out/delta8.db"), file, oldLarge, decoded));
        EXPECT_TRUE(decoded == norv::test::FileContent(rootfs_ + file.path));
      }
    }
  }
}

// Runs the build on a thread of its own without the capabilities that let
// root read any file, so that mode 000 keeps even root out. The worker
// threads it starts inherit that; the test's own thread keeps them.
bool BuildWithoutOverride(const std::string& rootfs, const std::string& output, const DbBuildOptions& options,
                          std::string& error) {
  bool built = false;
  std::thread thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      error = "capget failed";
      return;
    }
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, data) != 0) {
      error = "capset failed";
      return;
    }
    DbBuildSummary summary;
    built = BuildDatabase(rootfs, output, options, summary, error);
  });
  thread.join();
  return built;
}

TEST_F(ManyFilesTree, AFileThatCannotBeReadEndsTheBuildNamingTheFirstInWalkOrder) {
  const std::string output = Path("out/fs.db");
  static const struct {
    const char* name;
    const char* unreadable;  // below the root, or ""
    const char* vanishing;
    const char* named;  // the file the error names
    const char* reason;
  } cases[] = {
      {"unreadable", "/d3/f7", "", "/d3/f7", "Permission denied"},
      {"vanished", "", "/d5/f100", "/d5/f100", "No such file or directory"},
      {"vanished large file", "", "/d4/large", "/d4/large", "No such file or directory"},
      {"both, unreadable first", "/d1/f2", "/d2/f3", "/d1/f2", "Permission denied"},
      {"both, vanished first", "/d4/f9", "/d0/f119", "/d0/f119", "No such file or directory"},
  };
  for (const unsigned jobs : {1u, 8u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at -j " + std::to_string(jobs));
      norv::test::WriteFile(output, "old");
      const std::string unreadable = rootfs_ + c.unreadable;
      const std::string vanishing = rootfs_ + c.vanishing;
      std::string removed;
      if (*c.unreadable != '\0') {
        ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
      }
      DbBuildOptions options = Options(jobs);
      // Gone after the walk saw it and before a worker opens it.
      options.beforeOpen = [&](const std::string& hostPath) {
        if (*c.vanishing != '\0' && hostPath == vanishing) {
          removed = norv::test::FileContent(vanishing);
          ::unlink(vanishing.c_str());
        }
      };
      std::string error;
      EXPECT_FALSE(BuildWithoutOverride(rootfs_, output, options, error));
      EXPECT_EQ(error, "cannot open " + rootfs_ + c.named + ": " + c.reason);
      EXPECT_EQ(norv::test::FileContent(output), "old");
      EXPECT_EQ(norv::test::ListFolder(Path("out")), std::vector<std::string>{"fs.db"})
          << "temporary files left behind";
      if (*c.unreadable != '\0') {
        ASSERT_EQ(::chmod(unreadable.c_str(), 0644), 0);
      }
      if (!removed.empty()) {
        norv::test::WriteFile(vanishing, removed);
      }
    }
  }
}

TEST(ParseJobsTest, TakesOneToTheMaximumAndNothingElse) {
  static const struct {
    const char* text;
    bool ok;
    unsigned jobs;
  } cases[] = {
      {"1", true, 1},    {"8", true, 8},     {"256", true, 256}, {"016", true, 16}, {"0", false, 0},
      {"257", false, 0}, {"1000", false, 0}, {"", false, 0},     {"-1", false, 0},  {"+2", false, 0},
      {" 2", false, 0},  {"2 ", false, 0},   {"1.5", false, 0},  {"x", false, 0},   {"4k", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned jobs = 77;
    EXPECT_EQ(ParseJobs(c.text, jobs), c.ok);
    EXPECT_EQ(jobs, c.ok ? c.jobs : 77u) << "written on failure";
  }
}

TEST(DefaultJobsTest, AtLeastOneAndNoMoreThanTheCores) {
  for (const uint32_t preset : {0u, 6u, 9u}) {
    const unsigned jobs = DefaultJobs(preset);
    EXPECT_GE(jobs, 1u);
    EXPECT_LE(jobs, std::max(1u, std::thread::hardware_concurrency()));
  }
  EXPECT_LT(EncoderMemory(0), EncoderMemory(6));
  EXPECT_EQ(EncoderMemory(6), EncoderMemory(9)) << "the dictionary is capped alike";
}

}  // namespace
}  // namespace norv::tools
