/*
 * Runs extraction of single inner files against real files in a scratch folder and compares error
 * texts, file contents, permission bits and folder listings. The fixture parses the example
 * package first, because an index can be extracted only after the parse has verified that inner
 * file. Tests then change something between parse and extraction, such as the package, the output
 * path, the umask or a resource limit, and check the result. A failed extraction must leave an
 * existing output untouched and no extra file beside it. Listing the folder "out" is how leftovers
 * are found, so it holds nothing but outputs.
 */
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
#include "tests/support/umask_guard.h"

namespace norv::test {
namespace {

using ::testing::ElementsAre;
using upgradeFile::UpgradeFile;

// The example package parsed; outputs go to the folder "out".
class ExtractTest : public ReaderTest {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so each test can rely on reader_
  // holding two verified inner files. The folder "out" starts empty, which the folder listings
  // depend on.
  void SetUp() override {
    ReaderTest::SetUp();
    ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
    package_ = Store("udexample", PackageBytes(ExamplePayloads()));
    std::vector<std::string> lines;
    ASSERT_TRUE(Parse(reader_, package_, lines)) << reader_.ErrorMessage();
  }

  // Uses lstat, so a symbolic link is described itself and not its target. The mask keeps the
  // set-id and sticky bits too. A failed lstat gives 0, the same value as a file without any
  // permission bits.
  static mode_t PermissionBits(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // False for a symbolic link even when it points to a regular file, because lstat does not follow
  // it.
  static bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // POSIX has no call that only reads the umask, so it has to be set to learn the old value. The
  // guard is a temporary that ends with this return statement.
  static mode_t Umask() { return UmaskGuard(0).Previous(); }

  std::string package_;
  // Parsed in SetUp from package_. It is reused for several extractions in some tests, so a failed
  // one must not spoil the verified state.
  UpgradeFile reader_;
};

TEST_F(ExtractTest, ReplacesALongerExistingFileWithExactlyThePayload) {
  const std::string output = Path("out/payload");
  // Longer than the 20-byte payload and with other bits than a new output gets. Writing over it
  // without truncating would leave 80 x's at the end, and reusing the file would keep 0600.
  WriteFile(output, std::string(100, 'x'), 0600);
  std::vector<std::string> lines;
  ASSERT_TRUE(Extract(reader_, 1, output, lines)) << reader_.ErrorMessage();
  EXPECT_THAT(lines, ElementsAre("Bytes to extract 20"));
  EXPECT_EQ(FileContent(output), ExamplePayloads()[1]);
  // With umask 022 this expects 0755, with 077 it expects 0700.
  EXPECT_EQ(PermissionBits(output), 0755 & ~Umask());  // a new file, not the old one's bits
  EXPECT_THAT(ListFolder(Path("out")), ElementsAre("payload"));

  // The same path again, now going from 20 bytes down to 10.
  ASSERT_TRUE(Extract(reader_, 0, output, lines));
  EXPECT_EQ(FileContent(output), ExamplePayloads()[0]);
}

// A payload of no bytes must still create the output, so existence is checked apart from the
// content.
TEST_F(ExtractTest, ZeroSizeInnerFileGivesAnEmptyFile) {
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udzero", PackageBytes({""})), lines));
  const std::string output = Path("out/empty");
  ASSERT_TRUE(Extract(reader, 0, output, lines)) << reader.ErrorMessage();
  EXPECT_THAT(lines, ElementsAre("Bytes to extract 0"));
  EXPECT_TRUE(IsRegularFile(output));
  EXPECT_EQ(FileContent(output), "");
}

TEST_F(ExtractTest, IndexNotBelowTheVerifiedCountIsAnInvalidOffset) {
  std::vector<std::string> lines;
  // Two inner files are verified, so 2 is the first index out of range. UINT32_MAX would wrap to 0
  // in a check that adds 1 to the index.
  for (uint32_t index : {2u, 3u, UINT32_MAX}) {
    EXPECT_FALSE(Extract(reader_, index, Path("out/x"), lines));
    EXPECT_EQ(reader_.ErrorMessage(), "Invalid offset");
  }
  // This reader knows the path but has parsed nothing. Its verified count is 0, so even index 0 is
  // refused.
  UpgradeFile fresh(package_);
  EXPECT_FALSE(Extract(fresh, 0, Path("out/x"), lines));
  EXPECT_EQ(fresh.ErrorMessage(), "Invalid offset");
  // The helper assigns lines anew on each call, so this looks at the last extraction, which failed
  // before printing progress.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(ListFolder(Path("out")).empty());
}

TEST_F(ExtractTest, IntoAMissingFolderFailsToOpen) {
  const std::string output = Path("missing/payload");
  std::vector<std::string> lines;
  EXPECT_FALSE(Extract(reader_, 0, output, lines));
  EXPECT_EQ(reader_.ErrorMessage(), "Couldn't open extraction file " + output + ": error: No such file or directory");
  // The byte count is printed only once the output could be opened.
  EXPECT_TRUE(lines.empty());
}

TEST_F(ExtractTest, ASymbolicLinkAtTheOutputIsReplacedNotFollowed) {
  const std::string target = Path("target");
  WriteFile(target, "the link's target");
  const std::string output = Path("out/link");
  ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);

  std::vector<std::string> lines;
  ASSERT_TRUE(Extract(reader_, 1, output, lines)) << reader_.ErrorMessage();
  // Three checks together show the replacement: the entry is now a regular file, it holds the
  // payload, and the former target keeps its text.
  EXPECT_TRUE(IsRegularFile(output));
  EXPECT_EQ(FileContent(output), ExamplePayloads()[1]);
  EXPECT_EQ(FileContent(target), "the link's target");
}

TEST_F(ExtractTest, AReadFailureLeavesTheOldOutputWhole) {
  const std::string output = Path("out/payload");
  WriteFile(output, "old content");
  // The package shrinks after the parse: inner file 1 is cut short.
  WriteFile(package_, PackageBytes(ExamplePayloads()).substr(0, 400));

  std::vector<std::string> lines;
  // At 400 bytes the header of inner file 1 (266..393) is whole and 6 of its 20 payload bytes
  // remain, so the failure comes while the payload is being read.
  EXPECT_FALSE(Extract(reader_, 1, output, lines));
  EXPECT_EQ(reader_.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_EQ(FileContent(output), "old content");
  EXPECT_THAT(ListFolder(Path("out")), ElementsAre("payload"));  // no temporary file left
}

TEST_F(ExtractTest, AWriteFailureLeavesTheOldOutputWhole) {
  UpgradeFile reader;
  std::vector<std::string> lines;
  // Stored and parsed before the limit is set, since the package itself is 200256 bytes and could
  // not be written under it.
  ASSERT_TRUE(Parse(reader, Store("udbig", PackageBytes({PatternBytes(200000)})), lines));
  const std::string output = Path("out/payload");
  WriteFile(output, "old content");

  // A file-size limit makes the copy's write fail with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default. Ignored, it lets the write return the error that the test
  // wants to see.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedAction {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  struct rlimit limit = saved;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one back afterwards.
  limit.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The result is kept and checked later, so that the limit and the signal action are restored
  // before any expectation about the extraction can fail.
  const bool ok = Extract(reader, 0, output, lines);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &savedAction, nullptr), 0);

  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't write extraction file " + output + ": error: File too large");
  EXPECT_EQ(FileContent(output), "old content");
  EXPECT_THAT(ListFolder(Path("out")), ElementsAre("payload"));
}

// The extraction opens the package again by its path and does not rely on a descriptor kept from
// the parse, so a removed package is noticed.
TEST_F(ExtractTest, APackageRemovedAfterTheParseCannotBeOpened) {
  ASSERT_EQ(::unlink(package_.c_str()), 0);
  std::vector<std::string> lines;
  EXPECT_FALSE(Extract(reader_, 0, Path("out/payload"), lines));
  EXPECT_EQ(reader_.ErrorMessage(), "Couldn't open upgrade file " + package_ + ": error: No such file or directory");
  EXPECT_TRUE(ListFolder(Path("out")).empty());
}

TEST_F(ExtractTest, InnerFilesVerifiedBeforeAFailureCanBeExtracted) {
  std::vector<std::string> payloads;
  for (unsigned i = 0; i < 5; ++i) {
    // Sizes 10 to 14 with a different seed each, so mixing up two inner files would show in the
    // content.
    payloads.push_back(PatternBytes(10 + i, i));
  }
  std::string bytes = PackageBytes(payloads);
  // The package header and the inner headers 0 to 3 make 5 * 128 = 640 bytes. The payloads 0 to 2
  // add 33, so payload 3 starts at 673.
  const size_t innerFile3Payload = 128 * 5 + 10 + 11 + 12;
  // One flipped payload bit leaves every size intact, so the parse reaches inner file 3 and fails
  // on its digest.
  bytes[innerFile3Payload] = static_cast<char>(bytes[innerFile3Payload] ^ 1);

  UpgradeFile reader;
  std::vector<std::string> lines;
  EXPECT_FALSE(Parse(reader, Store("udfail3", bytes), lines));
  EXPECT_EQ(reader.ErrorMessage(), "Header MD5 check failed");
  EXPECT_FALSE(reader.Valid());
  // Indexes 0 to 2 were verified before the failure and stay usable although Valid() is false.
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string output = Path("out/" + std::to_string(i));
    ASSERT_TRUE(Extract(reader, i, output, lines)) << i << ": " << reader.ErrorMessage();
    EXPECT_EQ(FileContent(output), payloads[i]);
  }
  EXPECT_FALSE(Extract(reader, 3, Path("out/3"), lines));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
}

TEST_F(ExtractTest, InnerFilesPastAPartialSumAreNotExtractable) {
  UpgradeFile reader;
  std::vector<std::string> lines;
  // A file size of 10 is reached after inner file 0, so the parse succeeds and stops there. Inner
  // file 1 is in the file but was not verified.
  ASSERT_TRUE(Parse(reader, Store("udpartial", PackageBytes(ExamplePayloads(), 10)), lines));
  EXPECT_TRUE(Extract(reader, 0, Path("out/0"), lines));
  EXPECT_FALSE(Extract(reader, 1, Path("out/1"), lines));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
}

// The package changes between the parse and the extraction: what would be
// copied is not what was verified, so nothing is copied and the old output
// stays whole. The example package: inner file 1's header at 266, its
// payload at 394..413.
TEST_F(ExtractTest, APackageChangedAfterTheParseIsNotExtracted) {
  const std::string verified = PackageBytes(ExamplePayloads());
  const std::string changedHeader =
      "Inner file 1 of " + package_ + " changed after it was verified: its header differs";
  const std::string changedPayload = "Inner file 1 of " + package_ + " changed after it was verified: MD5 check failed";
  static const struct {
    const char* name;
    size_t flip;      // byte flipped, or
    size_t keep;      // length kept (a cut), or
    bool otherValid;  // another valid package with a payload of the same size
    // Selects the expected message: "header", "payload", or otherwise the read error.
    const char* which;
  } cases[] = {
      {"payload first byte", 394, 0, false, "payload"}, {"payload last byte", 413, 0, false, "payload"},
      {"header text", 266 + 20, 0, false, "header"},    {"header digest", 266 + 127, 0, false, "header"},
      {"header size", 266 + 15, 0, false, "header"},    {"cut in the payload", 0, 400, false, "read"},
      {"cut in the header", 0, 300, false, "read"},     {"another valid package", 0, 0, true, "header"},
  };
  const std::string output = Path("out/payload");
  // All cases share reader_, which was parsed once from the unchanged package, so each is compared
  // with the same verified state.
  for (const auto& c : cases) {
    std::string bytes = verified;
    // Tested first, because this case has flip and keep both 0 and would otherwise end in the last
    // branch and flip byte 0. The replacement has the same sizes, but its other payload gives
    // inner file 1 another digest, so the header differs.
    if (c.otherValid) {
      bytes = PackageBytes({ExamplePayloads()[0], PatternBytes(20, 99)});
    } else if (c.keep != 0) {
      bytes.resize(c.keep);
    } else {
      // For the size case this turns the low byte of the size, at 281, from 20 into 21. The
      // expected error is still the header one, so the header is compared before its size is used
      // for reading.
      bytes[c.flip] = static_cast<char>(bytes[c.flip] ^ 0x01);
    }
    WriteFile(package_, bytes);
    WriteFile(output, "old content");

    std::vector<std::string> lines;
    EXPECT_FALSE(Extract(reader_, 1, output, lines)) << c.name;
    const std::string which = c.which;
    EXPECT_EQ(reader_.ErrorMessage(), which == "header"    ? changedHeader
                                      : which == "payload" ? changedPayload
                                                           : "Error reading internal file to extract")
        << c.name;
    EXPECT_EQ(FileContent(output), "old content") << c.name;
    EXPECT_THAT(ListFolder(Path("out")), ElementsAre("payload")) << c.name << ": a temporary file stayed";

    // Inner file 0 is unchanged in every case but the cut ones, and is still extracted.
    if (c.keep == 0) {
      EXPECT_TRUE(Extract(reader_, 0, Path("out/zero"), lines)) << c.name << ": " << reader_.ErrorMessage();
      EXPECT_EQ(FileContent(Path("out/zero")), ExamplePayloads()[0]) << c.name;
      // Removed so that the listing in the next round again shows only "payload".
      ASSERT_EQ(::unlink(Path("out/zero").c_str()), 0);
    }
  }

  // Restored, the package extracts again: the check compares, it does not remember.
  WriteFile(package_, verified);
  std::vector<std::string> lines;
  ASSERT_TRUE(Extract(reader_, 1, output, lines)) << reader_.ErrorMessage();
  EXPECT_EQ(FileContent(output), ExamplePayloads()[1]);
}

// A digest over a payload larger than the copy buffer: the check covers
// every chunk, the last one included.
TEST_F(ExtractTest, AChangeInAnyChunkOfALargePayloadIsCaught) {
  // Three blocks of 65536 bytes and 17 more, so the last piece is a short one.
  const std::vector<std::string> payloads = {PatternBytes(3 * 65536 + 17, 2)};
  const std::string bytes = PackageBytes(payloads);
  const std::string path = Store("udlarge", bytes);
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, path, lines));
  // The first byte, the two bytes on either side of the first 65536 boundary, and the last byte of
  // the payload at 196624.
  for (size_t at : {size_t{0}, size_t{65535}, size_t{65536}, size_t{3 * 65536 + 16}}) {
    std::string changed = bytes;
    // The payload of inner file 0 starts at 256, after the package header and one inner header.
    changed[256 + at] = static_cast<char>(changed[256 + at] ^ 0x80);
    WriteFile(path, changed);
    EXPECT_FALSE(Extract(reader, 0, Path("out/large"), lines)) << at;
    EXPECT_EQ(reader.ErrorMessage(), "Inner file 0 of " + path + " changed after it was verified: MD5 check failed")
        << at;
    EXPECT_TRUE(ListFolder(Path("out")).empty()) << at;
  }
}

// The package is never opened through a link, so the parse and each
// extraction read the entry itself, not whatever a link names at the time.
TEST_F(ExtractTest, APackageReplacedByALinkIsNotOpened) {
  // A valid package stands behind the link, so following it would succeed and the test would
  // notice.
  const std::string real = Store("real", PackageBytes(ExamplePayloads()));
  ASSERT_EQ(::unlink(package_.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), package_.c_str()), 0);
  std::vector<std::string> lines;
  EXPECT_FALSE(Extract(reader_, 1, Path("out/payload"), lines));
  EXPECT_EQ(reader_.ErrorMessage(),
            "Couldn't open upgrade file " + package_ + ": error: Too many levels of symbolic links");
  EXPECT_TRUE(ListFolder(Path("out")).empty());

  // The parse refuses the link too, with its own wording of the message.
  UpgradeFile throughLink;
  EXPECT_FALSE(Parse(throughLink, package_, lines));
  EXPECT_EQ(throughLink.ErrorMessage(),
            "Couldn't open file " + package_ + ": error: Too many levels of symbolic links");
}

// The exact mode whatever the umask, also over an existing file of other
// bits; the two-argument form keeps 0755 less the umask.
TEST_F(ExtractTest, AnExactModeIgnoresTheUmask) {
  const std::string output = Path("out/payload");
  const UmaskGuard restore(0);  // also when an assertion returns early
  // With 0777 a file created through open alone would have no bits at all, so an exact mode cannot
  // come from the creation mode.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ::umask(mask);
    for (mode_t mode : {mode_t{0600}, mode_t{0700}, mode_t{0755}}) {
      // Called directly, since the Extract helper has no mode parameter. From the second round on,
      // the output exists with the bits of the round before.
      ASSERT_TRUE(reader_.ExtractFile(1, output, mode)) << reader_.ErrorMessage();
      EXPECT_EQ(PermissionBits(output), mode) << std::oct << "mode " << mode << " umask " << mask;
      EXPECT_EQ(FileContent(output), ExamplePayloads()[1]);
    }
    ASSERT_TRUE(reader_.ExtractFile(0, output)) << reader_.ErrorMessage();
    // Under mask 0777 this is mode 0, which an ordinary user could not read back, so only the bits
    // are checked here.
    EXPECT_EQ(PermissionBits(output), 0755 & ~mask) << std::oct << "umask " << mask;
  }
  EXPECT_THAT(ListFolder(Path("out")), ElementsAre("payload"));
}

TEST_F(ExtractTest, LargePayloadIsCopiedWhole) {
  const std::vector<std::string> payloads = {PatternBytes(5, 1), PatternBytes(3 * 65536 + 17, 2)};
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udlarge", PackageBytes(payloads)), lines));
  ASSERT_TRUE(Extract(reader, 1, Path("out/large"), lines)) << reader.ErrorMessage();
  // Compared inside EXPECT_TRUE so that a mismatch does not print almost 200 KB of binary data.
  EXPECT_TRUE(FileContent(Path("out/large")) == payloads[1]);
}

}  // namespace
}  // namespace norv::test
