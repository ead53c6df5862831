/*
 * Builds small patches in memory, decodes them against a fixed 20-byte old file and compares the
 * resulting file with the expected text. Apply carries most of the tests: it writes the old file
 * and the file to be replaced, feeds the blob to DecodeDeltaFile and renames the result into place
 * only when decoding succeeded. A refused blob must therefore leave the earlier text standing. The
 * last test calls the decoder directly because it has to set the descriptor's offset.
 */
#include "validator/delta_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "tests/validator/test_support.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;

const std::string kOld = "0123456789abcdefghij";

class DeltaWriterTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }

  // Both files are written anew on each call, so a case starts from "the file before" even after
  // an earlier call replaced it. On failure the AtomicFile goes out of scope without Rename.
  // maxBytes limits the decoded size.
  bool Apply(const std::string& blob, uint32_t maxBytes = UINT32_MAX) {
    WriteFile(P("old"), kOld, 0644);
    WriteFile(P("f"), "the file before", 0644);
    io::UniqueFd old = io::Open(P("old"), O_RDONLY);
    MemoryBlobSource source(blob.data(), static_cast<uint32_t>(blob.size()));
    io::AtomicFile file;
    uint64_t decoded = 0;
    if (!DecodeDeltaFile(P("f"), 0644, old.Get(), source, maxBytes, file, decoded)) {
      return false;
    }
    EXPECT_TRUE(file.Rename());
    EXPECT_EQ(decoded, FileContent(P("f")).size());
    return true;
  }

  UmaskGuard mask{022};
  Scratch scratch;
  LogCapture log;
};

TEST_F(DeltaWriterTest, RunsAddToTheOldBytesCopyNewOnesAndMoveAnywhereInTheOldFile) {
  // A run is {old bytes to add diff to, bytes to take from extra, move in the old file}, and the
  // move counts from where the added bytes ended: 3 + 7 = 10 finds "ab", 12 - 12 = 0, then 0 + 19
  // = 19 finds "j". The first fields sum to diff's 6 bytes, the second to extra's 3.
  Patch patch;
  // "012" + 1 each, "XY", back to the old "ab" unchanged, then "j" + 0.
  patch.runs = {{3, 2, 7}, {2, 0, -12}, {0, 1, 19}, {1, 0, 0}};
  patch.diff = std::string("\x01\x01\x01", 3) + std::string(2, '\0') + std::string(1, '\0');
  patch.extra = "XYZ";
  ASSERT_TRUE(Apply(patch.Blob()));
  EXPECT_EQ(FileContent(P("f")), "123XYabZj");
  EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f", "old"));
}

TEST_F(DeltaWriterTest, NoRunsMakeAnEmptyFile) {
  ASSERT_TRUE(Apply(Patch().Blob()));
  EXPECT_EQ(FileContent(P("f")), "");
}

// Every fault leaves the file as it was and no temporary beside it.
TEST_F(DeltaWriterTest, AFaultyDeltaChangesNothing) {
  Patch good;
  good.runs = {{4, 3, 0}};
  good.diff = std::string(4, '\0');
  good.extra = "new";
  const std::string blob = good.Blob();
  // The unchanged patch has to be accepted before its variants mean anything. It decodes to 4 + 3
  // = 7 bytes, so the limit of 6 in the table is one too few.
  ASSERT_TRUE(Apply(blob));
  ASSERT_EQ(FileContent(P("f")), "0123new");

  const auto with = [&good](auto change) {
    Patch patch = good;
    change(patch);
    return patch.Blob();
  };
  std::string otherMagic = blob;
  otherMagic[3] = 'X';
  const struct {
    const char* name;
    std::string blob;
    uint32_t maxBytes;
  } cases[] = {
      {"another magic", otherMagic, UINT32_MAX},
      {"only a header", blob.substr(0, 32), UINT32_MAX},
      {"cut short", blob.substr(0, blob.size() - 3), UINT32_MAX},
      {"stream lengths beyond the blob", blob.substr(0, 16) + LittleEndianBytes(1u << 30, 8) + blob.substr(24),
       UINT32_MAX},
      {"dictionaries beyond the decoder's memory",
       with([](Patch& p) { p.dictionaries[0] = p.dictionaries[1] = p.dictionaries[2] = 8u << 20; }), UINT32_MAX},
      {"longer than the row's size", blob, 6},
      {"a run past the old file's end", with([](Patch& p) {
         p.runs = {{21, 0, 0}}, p.diff = std::string(21, '\0');
       }),
       UINT32_MAX},
      {"a run before the old file's start", with([](Patch& p) {
         p.runs = {{0, 0, -1}, {1, 0, 0}}, p.diff = std::string(1, '\0');
       }),
       UINT32_MAX},
      {"diff bytes left over", with([](Patch& p) { p.diff += "?"; }), UINT32_MAX},
      {"extra bytes left over", with([](Patch& p) { p.extra += "?"; }), UINT32_MAX},
      {"too few extra bytes", with([](Patch& p) { p.extra = "ne"; }), UINT32_MAX},
      {"bytes after the last stream", with([](Patch& p) { p.trailing = "junk"; }), UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Apply(c.blob, c.maxBytes));
    EXPECT_EQ(FileContent(P("f")), "the file before");
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f", "old"));
  }
}

TEST_F(DeltaWriterTest, TheOldFileIsReadWhereverItsOffsetStands) {
  Patch patch;
  patch.runs = {{5, 0, 0}};
  patch.diff = std::string(5, '\0');
  WriteFile(P("old"), kOld, 0644);
  io::UniqueFd old = io::Open(P("old"), O_RDONLY);
  // With the offset at 20, a plain read would return nothing, so getting "01234" shows that the
  // decoder sets its own position.
  ASSERT_EQ(::lseek(old.Get(), 0, SEEK_END), static_cast<off_t>(kOld.size()));  // as after hashing it
  const std::string blob = patch.Blob();
  MemoryBlobSource source(blob.data(), static_cast<uint32_t>(blob.size()));
  io::AtomicFile file;
  uint64_t decoded = 0;
  ASSERT_TRUE(DecodeDeltaFile(P("f"), 0644, old.Get(), source, UINT32_MAX, file, decoded));
  ASSERT_TRUE(file.Rename());
  EXPECT_EQ(FileContent(P("f")), "01234");
}

}  // namespace
}  // namespace norv::upgrader::test
