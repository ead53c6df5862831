/*
 * Parses packages built byte by byte in the test and checks the printed progress lines, the error
 * text, and the inner files and payload offsets the reader keeps. The parse reads the package
 * header, then inner header and payload in turn, until the payload sizes add up to the file size
 * in the package header. An inner file is recorded only after its digest matched, so the number
 * recorded tells how far a failed parse came. The damaged packages cover each byte and each length
 * of a small example. Special files and very large ones show what happens at the open and at the
 * first read.
 */
#include "package/upgrade_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/package/reader_fixture.h"

namespace norv::test {
namespace {

using ::testing::ElementsAre;
using upgradeFile::UpgradeFile;

class ParseTest : public ReaderTest {};

TEST_F(ParseTest, TwoInnerFileExampleGivesFiveLinesAndOffsets256And394) {
  const std::string path = Store("udexample", PackageBytes(ExamplePayloads()));
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, path, lines)) << reader.ErrorMessage();

  // The texts are compared exactly, including the missing space before 30. Each total counts the
  // bytes consumed up to the end of an inner header: 128 + 128 = 256, then 256 + 10 + 128 = 394.
  EXPECT_THAT(lines, ElementsAre("Upgrade file size30", "Read 128 bytes: Total 256", "Bytes to read 10",
                                 "Read 128 bytes: Total 394", "Bytes to read 20"));
  EXPECT_TRUE(reader.Valid());
  // Equal to the totals printed above, since a payload starts right after its header.
  EXPECT_THAT(reader.PayloadOffsets(), ElementsAre(256u, 394u));
  ASSERT_EQ(reader.InnerFiles().size(), 2u);
  EXPECT_EQ(reader.InnerFiles()[0]->FileSize(), 10u);
  EXPECT_EQ(reader.InnerFiles()[1]->FileSize(), 20u);
  EXPECT_EQ(reader.Header().FileSize(), 30u);
}

TEST_F(ParseTest, ZeroSizeInnerFile) {
  // The file size is 0, a sum that is reached before any inner file. The parse still reads one, so
  // the sum is compared after an inner file and not before it.
  const std::string path = Store("udzero", PackageBytes({""}));
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, path, lines)) << reader.ErrorMessage();
  EXPECT_THAT(lines, ElementsAre("Upgrade file size0", "Read 128 bytes: Total 256", "Bytes to read 0"));
  EXPECT_THAT(reader.PayloadOffsets(), ElementsAre(256u));
}

TEST_F(ParseTest, PackageEndsWhereThePayloadsAddUpToFileSize) {
  static const struct {
    uint32_t fileSize;
    size_t innerFiles;
  } cases[] = {{10, 1}, {30, 2}, {60, 3}};
  // The partial sums are 10, 30 and 60, the three file sizes in the table.
  const std::vector<std::string> payloads = {PatternBytes(10, 1), PatternBytes(20, 2), PatternBytes(30, 3)};
  for (const auto& c : cases) {
    const std::string path = Store("udpartial", PackageBytes(payloads, c.fileSize));
    UpgradeFile reader;
    std::vector<std::string> lines;
    ASSERT_TRUE(Parse(reader, path, lines)) << c.fileSize << ": " << reader.ErrorMessage();
    EXPECT_EQ(reader.InnerFiles().size(), c.innerFiles) << c.fileSize;
    // One line for the package and two for each inner file: 3, 5 and 7.
    EXPECT_EQ(lines.size(), 1 + 2 * c.innerFiles) << c.fileSize;  // the later inner files are never read
  }
}

// The reader keeps a record per inner file: a package may have 16, and one
// that goes on past them is refused before the next header is read.
TEST_F(ParseTest, InnerFilesBeyondSixteenAreRefused) {
  for (const size_t count : {size_t{16}, size_t{17}, size_t{4096}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> payloads(count, "");
    // Only the last payload has bytes, so the file size of 4 is not reached earlier. If all were
    // empty, the parse would end after the first inner file.
    payloads.back() = "last";
    const std::string path = Store("udmany", PackageBytes(payloads));
    UpgradeFile reader;
    std::vector<std::string> lines;
    const bool parsed = Parse(reader, path, lines);
    EXPECT_EQ(reader.InnerFiles().size(), 16u);
    // The same 33 lines in all three cases: no header line is printed for a seventeenth inner
    // file.
    EXPECT_EQ(lines.size(), 1 + 2 * 16u);
    if (count == 16) {
      EXPECT_TRUE(parsed) << reader.ErrorMessage();
      continue;
    }
    EXPECT_FALSE(parsed);
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(reader.ErrorMessage(), "Too many inner files (at most 16)");
  }
}

TEST_F(ParseTest, FileSizeThatIsNoPartialSumReadsPastTheLastInnerFile) {
  // The sums are 10 and then 30, and neither equals 25. Going beyond the file size does not end
  // the parse, so it looks for a third header.
  const std::string bytes = PackageBytes(ExamplePayloads(), 25);
  const std::string path = Store("udnosum", bytes);
  UpgradeFile reader;
  std::vector<std::string> lines;
  EXPECT_FALSE(Parse(reader, path, lines));
  EXPECT_EQ(reader.ErrorMessage(), "Unable to read inner file header");
  ASSERT_FALSE(lines.empty());
  // The package is 414 bytes long, so the third header read finds the end of the file and gets 0
  // bytes.
  EXPECT_EQ(lines.back(), "Read 0 bytes: Total " + std::to_string(bytes.size()));
  EXPECT_FALSE(reader.Valid());
  EXPECT_EQ(reader.InnerFiles().size(), 2u);  // both were verified before the failure
}

TEST_F(ParseTest, TrailingBytesAreNeverRead) {
  const std::string path = Store("udtrail", PackageBytes(ExamplePayloads()) + "trailing garbage");
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, path, lines)) << reader.ErrorMessage();
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_THAT(reader.PayloadOffsets(), ElementsAre(256u, 394u));
}

TEST_F(ParseTest, PathHandling) {
  const std::string path = Store("udpath", PackageBytes(ExamplePayloads()));
  std::vector<std::string> lines;

  UpgradeFile none;
  // Neither the constructor nor the call gave a path.
  EXPECT_FALSE(Parse(none, "", lines));
  EXPECT_EQ(none.ErrorMessage(), "No file specified");

  UpgradeFile stored(path);
  // An empty argument means the path given to the constructor.
  EXPECT_TRUE(Parse(stored, "", lines)) << stored.ErrorMessage();

  UpgradeFile missing;
  EXPECT_FALSE(Parse(missing, Path("udmissing"), lines));
  EXPECT_EQ(missing.ErrorMessage(), "Couldn't open file " + Path("udmissing") + ": error: No such file or directory");
  // The open failed, so not even the file size line was printed.
  EXPECT_TRUE(lines.empty());

  // The path given last is the one parsed and the one extracted from.
  EXPECT_TRUE(Parse(missing, path, lines)) << missing.ErrorMessage();
  EXPECT_TRUE(missing.Valid());
}

TEST_F(ParseTest, ASecondParseDescribesOnlyTheNewPackage) {
  const std::string three = Store("udthree", PackageBytes({"a", "bb", "ccc"}));
  // Cut at 200, the package header is whole but only 72 bytes of the inner header remain. The
  // second parse thus gets past its start and fails before verifying anything.
  const std::string broken = Store("udbroken", PackageBytes({"a"}).substr(0, 200));
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, three, lines));
  EXPECT_FALSE(Parse(reader, broken, lines));
  EXPECT_FALSE(reader.Valid());
  // Entries left here would be the three of the first package, with offsets that mean nothing in
  // the second.
  EXPECT_TRUE(reader.InnerFiles().empty());
  EXPECT_TRUE(reader.PayloadOffsets().empty());
}

// Inner files of 3 and 5 bytes: header 0..127, inner header 0 at 128, its
// payload at 256, inner header 1 at 259, its payload at 387, end at 392.
class CorruptionTest : public ReaderTest {
 protected:
  const std::string package = PackageBytes({"abc", "hello"});
};

TEST_F(CorruptionTest, EveryChangedByteIsCaughtWithTheErrorOfItsRegion) {
  ASSERT_EQ(package.size(), 392u);
  static const struct {
    // Both bounds are inclusive. The regions must be in order and without gaps, which the loop
    // checks.
    size_t first;
    size_t last;
    const char* error;
  } regions[] = {
      {0, 127, "Unable to parse header"},         {128, 131, "Unable to parse inner header"},  // identity
      {132, 139, "Header MD5 check failed"},                                                   // innerWordA, innerWordB
      {140, 143, "Unable to read bytes"},     // size grows past the end of the file
      {144, 255, "Header MD5 check failed"},  // text, reserved, digest
      {256, 258, "Header MD5 check failed"},  // payload
      {259, 262, "Unable to parse inner header"}, {263, 270, "Header MD5 check failed"},
      {271, 274, "Unable to read bytes"},         {275, 386, "Header MD5 check failed"},
      {387, 391, "Header MD5 check failed"},
  };
  size_t covered = 0;
  for (const auto& region : regions) {
    ASSERT_EQ(region.first, covered);
    for (size_t i = region.first; i <= region.last; ++i) {
      std::string bytes = package;
      // Inverts the whole byte. In the low size byte at 143, 3 becomes 252 while only 136 bytes
      // follow the header, so the payload read runs out. At 274, 5 becomes 250 with 5 bytes left.
      bytes[i] = static_cast<char>(bytes[i] ^ 0xFF);
      const std::string path = Store("udflip", bytes);
      UpgradeFile reader;
      std::vector<std::string> lines;
      EXPECT_FALSE(Parse(reader, path, lines)) << "byte " << i;
      EXPECT_EQ(reader.ErrorMessage(), region.error) << "byte " << i;
      // Inner file 0 ends at 258. Damage up to there leaves nothing verified, damage after it
      // leaves one inner file.
      EXPECT_EQ(reader.InnerFiles().size(), i < 259 ? 0u : 1u) << "byte " << i;
    }
    covered = region.last + 1;
  }
  // With the check at the start of each region, this proves that no byte was left out.
  EXPECT_EQ(covered, package.size());
}

TEST_F(CorruptionTest, TruncationAtEveryLengthFailsWithTheErrorOfWhereItStops) {
  static const struct {
    size_t end;  // lengths below this (and at or above the previous end)
    const char* error;
    size_t verified;
  } regions[] = {
      {128, "Unable to read header bytes", 0}, {256, "Unable to read inner file header", 0},
      {259, "Unable to read bytes", 0},        {387, "Unable to read inner file header", 1},
      {392, "Unable to read bytes", 1},
  };
  // Declared outside the loops so that each region goes on where the one before ended, from 0 up
  // to 391.
  size_t length = 0;
  for (const auto& region : regions) {
    for (; length < region.end; ++length) {
      const std::string path = Store("udcut", package.substr(0, length));
      UpgradeFile reader;
      std::vector<std::string> lines;
      EXPECT_FALSE(Parse(reader, path, lines)) << "length " << length;
      EXPECT_EQ(reader.ErrorMessage(), region.error) << "length " << length;
      EXPECT_EQ(reader.InnerFiles().size(), region.verified) << "length " << length;
      EXPECT_EQ(reader.PayloadOffsets().size(), region.verified) << "length " << length;
      // Only a short inner header read prints a line with the bytes it got. The other errors leave
      // different last lines.
      if (std::string(region.error) == "Unable to read inner file header") {
        // Example: at length 300 the second inner header starts at 259, so the line reads 41 bytes
        // and total 300. At exactly 128 or 259 it reads 0 bytes.
        const size_t headerStart = region.verified == 0 ? 128 : 259;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "Read " + std::to_string(length - headerStart) + " bytes: Total " + std::to_string(length));
      }
    }
  }
  std::vector<std::string> lines;
  UpgradeFile reader;
  // The full length parses, so the failures above come from the cut and not from the package
  // itself.
  EXPECT_TRUE(Parse(reader, Store("udwhole", package), lines));
}

// Payloads larger than the read buffer: the digest must cover exactly each
// payload, and a payload cut anywhere is still caught.
TEST_F(ParseTest, LargePayloadsStreamExactly) {
  // One payload just over 65536 bytes, one an exact multiple of it, and one of a single byte. A
  // digest that took in bytes beyond a payload would fail on the first or second.
  const std::vector<std::string> payloads = {PatternBytes(65536 + 7, 1), PatternBytes(size_t{3} * 65536, 2),
                                             PatternBytes(1, 3)};
  const std::string bytes = PackageBytes(payloads);
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, Store("udlarge", bytes), lines)) << reader.ErrorMessage();
  // In numbers 256, 65927 and 262663.
  EXPECT_THAT(reader.PayloadOffsets(), ElementsAre(256u, 256u + 65543u + 128u, 256u + 65543u + 128u + 196608u + 128u));

  const size_t secondPayload = reader.PayloadOffsets()[1];
  // Cuts after the first byte, around the first 65536 boundary and one byte before the end of the
  // payload. In each the second payload is too short.
  for (size_t cut : {secondPayload + 1, secondPayload + 65535, secondPayload + 65536, secondPayload + 65537,
                     secondPayload + 196607}) {
    UpgradeFile cutReader;
    EXPECT_FALSE(Parse(cutReader, Store("udlargecut", bytes.substr(0, cut)), lines));
    EXPECT_EQ(cutReader.ErrorMessage(), "Unable to read bytes") << cut;
  }
}

// The device opens packages with signed 32-bit offsets: from 2 GiB on, the
// open fails with EOVERFLOW, in the parse and in every extraction, whatever
// the bytes (here a valid package followed by a hole, which the reader
// would never read). Past 4 GiB the offsets would wrap.
TEST_F(ParseTest, APackageOfTwoGibibytesOrMoreFailsAtOpen) {
  const std::string path = Store("udsparse", PackageBytes(ExamplePayloads()));
  const std::string tooLarge = ": error: Value too large for defined data type";
  const std::string refused = "Couldn't open file " + path + tooLarge;
  static const struct {
    off_t size;
    bool refused;
  } cases[] = {
      {(off_t{1} << 31) - 1, false},
      {off_t{1} << 31, true},
      {(off_t{1} << 32) + 1024, true},
  };
  for (const auto& c : cases) {
    // Extends the file with a hole. The package at its start stays the same, so only the size
    // decides the outcome.
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0) << c.size;
    UpgradeFile reader;
    std::vector<std::string> lines;
    if (!c.refused) {
      ASSERT_TRUE(Parse(reader, path, lines)) << c.size << ": " << reader.ErrorMessage();
      EXPECT_TRUE(reader.ExtractFile(1, Path("payload"), 0600)) << reader.ErrorMessage();
      EXPECT_EQ(ReadFile(Path("payload")), ExamplePayloads()[1]);
      continue;
    }
    EXPECT_FALSE(Parse(reader, path, lines)) << c.size;
    EXPECT_EQ(reader.ErrorMessage(), refused) << c.size;
    // Refused at the open, before any progress is printed.
    EXPECT_TRUE(lines.empty()) << c.size;
  }

  // Grown after the parse: the extraction refuses it as well.
  ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 31) - 1), 0);
  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, path, lines)) << reader.ErrorMessage();
  // One byte more than the size just parsed, which is enough for the extraction's own open to
  // fail.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 31), 0);
  EXPECT_FALSE(reader.ExtractFile(0, Path("grown")));
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open upgrade file " + path + tooLarge);
  // The refused extraction did not create its output.
  EXPECT_EQ(::access(Path("grown").c_str(), F_OK), -1);
}

// A FIFO named like an upload must not block the reader, neither when no
// writer exists (open would wait) nor when a silent one holds it (read would).
TEST_F(ParseTest, FifoNamedLikeAPackageFailsAtItsFirstRead) {
  const std::string fifo = Path("udfifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> lines;

  ::alarm(20);  // a blocked reader ends the test binary instead of hanging it
  UpgradeFile noWriter;
  // Without a writer a read from the FIFO reports the end of the file, which counts as a short
  // package header.
  EXPECT_FALSE(Parse(noWriter, fifo, lines));
  EXPECT_EQ(noWriter.ErrorMessage(), "Unable to read header bytes");

  // On Linux, opening a FIFO for reading and writing does not wait for another process. It keeps a
  // write end open, so a read finds no data and no end of file either.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  UpgradeFile silentWriter;
  EXPECT_FALSE(Parse(silentWriter, fifo, lines));
  EXPECT_EQ(silentWriter.ErrorMessage(), "Unable to read header bytes");
  ::close(writer);
  ::alarm(0);
  // Shows the second parse, whose lines replaced those of the first: it stopped before the file
  // size line.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace norv::test
