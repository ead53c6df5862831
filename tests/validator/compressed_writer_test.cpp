#include "validator/compressed_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/validator/test_support.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CompressedWriterTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }

  bool Write(const std::string& path, uint32_t mode, const std::string& blob, uint32_t maxBytes = UINT32_MAX) {
    return WriteCompressedFile(path, mode, blob.data(), static_cast<uint32_t>(blob.size()), maxBytes, false);
  }

  UmaskGuard mask{022};
  Scratch scratch;
  LogCapture log;
};

// Content sizes around 8 KiB and 64 KiB block boundaries.
class DecodedSize : public CompressedWriterTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DecodedSize, FileHoldsExactlyTheContent) {
  const std::string content = Pattern(GetParam(), static_cast<uint32_t>(GetParam()));
  WriteFile(P("f"), "old content that is replaced", 0644);
  ASSERT_TRUE(Write(P("f"), 0644, Xz(content)));
  EXPECT_EQ(FileContent(P("f")), content);
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecodedSize,
                         ::testing::Values(0, 1, 8191, 8192, 8193, 3 * 8192, 65535, 65536, 65537, 4 * 65536, 300001));

TEST_F(CompressedWriterTest, CompressibleContentLongerThanTheBlobDecodes) {
  const std::string content(1 << 20, 'z');  // the blob is far smaller than one output buffer's worth
  ASSERT_TRUE(Write(P("f"), 0644, Xz(content, 6)));
  EXPECT_EQ(FileContent(P("f")), content);
}

TEST_F(CompressedWriterTest, ConcatenatedStreamsDecodeBackToBack) {
  const std::string first = Pattern(10000, 1);
  const std::string second = Pattern(20000, 2);
  const std::string padding(4, '\0');
  const struct {
    const char* name;
    std::string blob;
  } cases[] = {
      {"plain", Xz(first) + Xz(second)},
      {"with stream padding", Xz(first) + padding + Xz(second)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Write(P("f"), 0644, c.blob));
    EXPECT_EQ(FileContent(P("f")), first + second);
  }
}

TEST_F(CompressedWriterTest, NewFileGetsModeLessUmask) {
  ASSERT_TRUE(Write(P("f"), 0777, Xz("x")));
  EXPECT_EQ(PermissionsOf(P("f")), 0755u);
}

TEST_F(CompressedWriterTest, ReplacementIsANewFile) {
  // The old file keeps its readers and its bits; the path gets a new inode.
  WriteFile(P("f"), "old", 0600);
  int oldFd = ::open(P("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  const bool written = Write(P("f"), 493, Xz("new"));
  char buffer[8] = {};
  const ssize_t got = ::pread(oldFd, buffer, sizeof buffer, 0);
  ::close(oldFd);
  ASSERT_TRUE(written);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(buffer), "old");
  EXPECT_EQ(FileContent(P("f")), "new");
  EXPECT_EQ(PermissionsOf(P("f")), 0755u);
}

TEST_F(CompressedWriterTest, LinkAtPathIsReplacedNotWrittenThrough) {
  WriteFile(P("target"), "untouched");
  MakeSymlink("target", P("f"));
  ASSERT_TRUE(Write(P("f"), 0644, Xz("new")));
  EXPECT_FALSE(IsLink(P("f")));
  EXPECT_EQ(FileContent(P("f")), "new");
  EXPECT_EQ(FileContent(P("target")), "untouched");
}

TEST_F(CompressedWriterTest, MissingDirectoryFailsWithErrorNumber) {
  const std::string path = P("no/such/f");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Write(path, 0644, Xz("x")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to open \"" + path + "\": Error 2\n");
  EXPECT_THAT(ListFolder(scratch.Path()), IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

std::string Corrupted(std::string blob) {
  blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x40);
  return blob;
}

struct FailureCase {
  const char* name;
  std::string blob;
  int code;
};

// Every failure leaves the old file whole, with its bits, and no temporary file.
TEST_F(CompressedWriterTest, FailedDecodeLeavesOldFileWhole) {
  const std::string content = Pattern(100000, 7);
  const std::string good = Xz(content);
  const FailureCase cases[] = {
      {"empty blob", "", 10},
      {"truncated", good.substr(0, good.size() / 2), 10},
      {"truncated after first stream", good + good.substr(0, 20), 10},
      {"corrupt", Corrupted(good), 9},
      {"not xz", "this is not xz data at all", 7},
      {"dictionary beyond the memory limit", XzClaimingDictionary(content, 28), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    WriteFile(P("f"), "the old file", 0640);
    EXPECT_FALSE(Write(P("f"), 0755, c.blob));
    EXPECT_EQ(FileContent(P("f")), "the old file");
    EXPECT_EQ(PermissionsOf(P("f")), 0640u);
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f"));
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_ERR, "ERROR Code: " + std::to_string(c.code) + "\n"}));
  }
}

TEST_F(CompressedWriterTest, FailedDecodeCreatesNothingWhereNothingWas) {
  EXPECT_FALSE(Write(P("f"), 0644, ""));
  EXPECT_THAT(ListFolder(scratch.Path()), IsEmpty());
}

// Files larger than limit cannot be written while alive: a write past it
// fails with EFBIG (SIGXFSZ ignored) instead of extending the file.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit) : savedHandler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    (void)::signal(SIGXFSZ, savedHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  sighandler_t savedHandler_;
  rlimit saved_{};
};

// Content of each size around the 64 KiB output buffer and powers of two,
// decoded with a limit one below, at and one above its size. Writes beyond
// the limit are made to fail, so a limit checked only after writing shows.
class SizeLimit : public CompressedWriterTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SizeLimit, ContentLongerThanTheLimitIsNeverWritten) {
  const uint32_t size = GetParam();
  const std::string content = Pattern(size, size);
  const std::string blob = Xz(content);
  for (const uint32_t limit : {size - 1, size, size + 1}) {
    if (limit > size + 1) {
      continue;  // "one below" an empty content wraps around
    }
    SCOPED_TRACE("limit " + std::to_string(limit));
    log.Clear();
    WriteFile(P("f"), "the old file", 0640);
    bool written = false;
    {
      ScopedFileSizeLimit cap(limit);
      written = Write(P("f"), 0644, blob, limit);
    }
    if (limit >= size) {
      EXPECT_TRUE(written);
      EXPECT_EQ(FileContent(P("f")), content);
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(FileContent(P("f")), "the old file");
      EXPECT_EQ(PermissionsOf(P("f")), 0640u);
      EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_ERR, "Content of " + P("f") + " is longer than its size of " +
                                                                std::to_string(limit) + " bytes\n"}));
    }
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f"));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeLimit,
                         ::testing::Values(0u, 1u, 4096u, 65535u, 65536u, 65537u, 131072u, 1u << 20, (1u << 20) + 1));

// A few kilobytes that decode to 20 MiB, for a row that says 4 KiB: the
// decode stops at the limit, so the 20 MiB are never written anywhere.
TEST_F(CompressedWriterTest, XzBombStopsAtTheLimit) {
  const std::string blob = Xz(std::string(20u << 20, '\0'), 6);
  ASSERT_LT(blob.size(), 8192u);
  const uint32_t limit = 4096;
  WriteFile(P("f"), "the old file", 0640);
  bool written = true;
  {
    ScopedFileSizeLimit cap(limit);
    written = Write(P("f"), 0644, blob, limit);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(FileContent(P("f")), "the old file");
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f"));
  EXPECT_THAT(log.Lines(),
              ElementsAre(LogLine{LOG_ERR, "Content of " + P("f") + " is longer than its size of 4096 bytes\n"}));
}

TEST_F(CompressedWriterTest, DictionaryWithinTheLimitDecodes) {
  // 8 MiB, the largest of the presets that fit (xz -6).
  const std::string content = Pattern(5000, 3);
  ASSERT_TRUE(Write(P("f"), 0644, XzClaimingDictionary(content, 22)));
  EXPECT_EQ(FileContent(P("f")), content);
}

}  // namespace
}  // namespace norv::upgrader::test
