#include "package/upgrade_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/package/reader_fixture.h"

namespace norv::test {
namespace {

using ::testing::ElementsAre;
using upgradeFile::UpgradeFile;

// The example package parsed; outputs go to the folder "out".
class ExtractTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
    package_ = Store("udexample", PackageBytes(ExamplePayloads()));
    std::vector<std::string> lines;
    ASSERT_TRUE(Parse(reader_, package_, lines)) << reader_.ErrorMessage();
  }

  static mode_t PermissionBits(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  static bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  static mode_t Umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  std::string package_;
  UpgradeFile reader_;
};

TEST_F(ExtractTest, ReplacesALongerExistingFileWithExactlyThePayload) {
  const std::string output = Path("out/payload");
  WriteFile(output, std::string(100, 'x'), 0600);
  std::vector<std::string> lines;
  ASSERT_TRUE(Extract(reader_, 1, output, lines)) << reader_.ErrorMessage();
  EXPECT_THAT(lines, ElementsAre("Bytes to extract 20"));
  EXPECT_EQ(ReadFile(output), ExamplePayloads()[1]);
  EXPECT_EQ(PermissionBits(output), 0755 & ~Umask());  // a new file, not the old one's bits
  EXPECT_THAT(List(Path("out")), ElementsAre("payload"));

  ASSERT_TRUE(Extract(reader_, 0, output, lines));
  EXPECT_EQ(ReadFile(output), ExamplePayloads()[0]);
}

TEST_F(ExtractTest, ZeroSizeInnerFileGivesAnEmptyFile) {
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udzero", PackageBytes({""})), lines));
  const std::string output = Path("out/empty");
  ASSERT_TRUE(Extract(reader, 0, output, lines)) << reader.ErrorMessage();
  EXPECT_THAT(lines, ElementsAre("Bytes to extract 0"));
  EXPECT_TRUE(IsRegularFile(output));
  EXPECT_EQ(ReadFile(output), "");
}

TEST_F(ExtractTest, IndexNotBelowTheVerifiedCountIsAnInvalidOffset) {
  std::vector<std::string> lines;
  for (uint32_t index : {2u, 3u, UINT32_MAX}) {
    EXPECT_FALSE(Extract(reader_, index, Path("out/x"), lines));
    EXPECT_EQ(reader_.ErrorMessage(), "Invalid offset");
  }
  UpgradeFile fresh(package_);
  EXPECT_FALSE(Extract(fresh, 0, Path("out/x"), lines));
  EXPECT_EQ(fresh.ErrorMessage(), "Invalid offset");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(List(Path("out")).empty());
}

TEST_F(ExtractTest, IntoAMissingFolderFailsToOpen) {
  const std::string output = Path("missing/payload");
  std::vector<std::string> lines;
  EXPECT_FALSE(Extract(reader_, 0, output, lines));
  EXPECT_EQ(reader_.ErrorMessage(), "Couldn't open extraction file " + output + ": error: No such file or directory");
  EXPECT_TRUE(lines.empty());
}

TEST_F(ExtractTest, ASymbolicLinkAtTheOutputIsReplacedNotFollowed) {
  const std::string target = Path("target");
  WriteFile(target, "the link's target");
  const std::string output = Path("out/link");
  ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);

  std::vector<std::string> lines;
  ASSERT_TRUE(Extract(reader_, 1, output, lines)) << reader_.ErrorMessage();
  EXPECT_TRUE(IsRegularFile(output));
  EXPECT_EQ(ReadFile(output), ExamplePayloads()[1]);
  EXPECT_EQ(ReadFile(target), "the link's target");
}

TEST_F(ExtractTest, AReadFailureLeavesTheOldOutputWhole) {
  const std::string output = Path("out/payload");
  WriteFile(output, "old content");
  // The package shrinks after the parse: inner file 1 is cut short.
  WriteFile(package_, PackageBytes(ExamplePayloads()).substr(0, 400));

  std::vector<std::string> lines;
  EXPECT_FALSE(Extract(reader_, 1, output, lines));
  EXPECT_EQ(reader_.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_EQ(ReadFile(output), "old content");
  EXPECT_THAT(List(Path("out")), ElementsAre("payload"));  // no temporary file left
}

TEST_F(ExtractTest, AWriteFailureLeavesTheOldOutputWhole) {
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udbig", PackageBytes({PatternBytes(200000)})), lines));
  const std::string output = Path("out/payload");
  WriteFile(output, "old content");

  // A file-size limit makes the copy's write fail with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedAction {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool ok = Extract(reader, 0, output, lines);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &savedAction, nullptr), 0);

  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't write extraction file " + output + ": error: File too large");
  EXPECT_EQ(ReadFile(output), "old content");
  EXPECT_THAT(List(Path("out")), ElementsAre("payload"));
}

TEST_F(ExtractTest, APackageRemovedAfterTheParseCannotBeOpened) {
  ASSERT_EQ(::unlink(package_.c_str()), 0);
  std::vector<std::string> lines;
  EXPECT_FALSE(Extract(reader_, 0, Path("out/payload"), lines));
  EXPECT_EQ(reader_.ErrorMessage(), "Couldn't open upgrade file " + package_ + ": error: No such file or directory");
  EXPECT_TRUE(List(Path("out")).empty());
}

TEST_F(ExtractTest, InnerFilesVerifiedBeforeAFailureCanBeExtracted) {
  std::vector<std::string> payloads;
  for (unsigned i = 0; i < 5; ++i) {
    payloads.push_back(PatternBytes(10 + i, i));
  }
  std::string bytes = PackageBytes(payloads);
  const size_t innerFile3Payload = 128 * 5 + 10 + 11 + 12;
  bytes[innerFile3Payload] = static_cast<char>(bytes[innerFile3Payload] ^ 1);

  UpgradeFile reader;
  std::vector<std::string> lines;
  EXPECT_FALSE(Parse(reader, Store("udfail3", bytes), lines));
  EXPECT_EQ(reader.ErrorMessage(), "Header MD5 check failed");
  EXPECT_FALSE(reader.Valid());
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string output = Path("out/" + std::to_string(i));
    ASSERT_TRUE(Extract(reader, i, output, lines)) << i << ": " << reader.ErrorMessage();
    EXPECT_EQ(ReadFile(output), payloads[i]);
  }
  EXPECT_FALSE(Extract(reader, 3, Path("out/3"), lines));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
}

TEST_F(ExtractTest, InnerFilesPastAPartialSumAreNotExtractable) {
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udpartial", PackageBytes(ExamplePayloads(), 10)), lines));
  EXPECT_TRUE(Extract(reader, 0, Path("out/0"), lines));
  EXPECT_FALSE(Extract(reader, 1, Path("out/1"), lines));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
}

TEST_F(ExtractTest, LargePayloadIsCopiedWhole) {
  const std::vector<std::string> payloads = {PatternBytes(5, 1), PatternBytes(3 * 65536 + 17, 2)};
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udlarge", PackageBytes(payloads)), lines));
  ASSERT_TRUE(Extract(reader, 1, Path("out/large"), lines)) << reader.ErrorMessage();
  EXPECT_TRUE(ReadFile(Path("out/large")) == payloads[1]);
}

}  // namespace
}  // namespace norv::test
