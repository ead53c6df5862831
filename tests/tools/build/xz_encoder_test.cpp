/*
 * Drives the xz encoder and the buffer for its output, and judges both by reading the bytes back.
 * An encoder takes Start, then Update for each piece of input, then Finish; the bytes reach a
 * sink, which these tests let fill a string for liblzma to decode. Decoding under a memory limit
 * shows which dictionary the encoder declared. The last tests fill a CompressedContent past its
 * memory limit and check where the bytes lie, how they come back and what stays in the scratch
 * folder.
 */
#include "tools/build/xz_encoder.h"

#include <lzma.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/db_test_support.h"
#include "tools/build/compressed_content.h"

namespace norv::tools {
namespace {

TEST(ParseXzPresetTest, AcceptsZeroToNineWithAnOptionalExtremeSuffix) {
  static const struct {
    const char* text;
    bool ok;
    uint32_t preset;
  } cases[] = {
      {"0", true, 0},
      {"6", true, 6},
      {"9", true, 9},
      {"0e", true, LZMA_PRESET_EXTREME},  // preset 0, extreme
      {"9e", true, 9 | LZMA_PRESET_EXTREME},
      {"", false, 0},
      {"10", false, 0},
      {"-1", false, 0},
      {"e", false, 0},
      {"6E", false, 0},
      {"6ee", false, 0},
      {" 6", false, 0},
      {"x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 77, so a parser that writes anything on failure, even 0, is caught by the
    // check below.
    uint32_t preset = 77;
    ASSERT_EQ(ParseXzPreset(c.text, preset), c.ok);
    EXPECT_EQ(preset, c.ok ? c.preset : 77u) << "written on failure";
  }
}

// Runs one encoder from Start to Finish and returns what the sink received. The expected size is
// separate from the input's, so a test can announce 1 GiB and feed 1000 bytes. pieceSize must not
// be 0, or the loop would never advance.
std::string Encode(uint32_t preset, uint64_t expectedSize, const std::string& input, size_t pieceSize,
                   XzContent kind = XzContent::kPlain) {
  XzEncoder encoder;
  std::string output;
  std::string error;
  const XzEncoder::Sink sink = [&output](const uint8_t* data, size_t count) {
    output.append(reinterpret_cast<const char*>(data), count);
    return true;
  };
  EXPECT_TRUE(encoder.Start(preset, kind, expectedSize, error)) << error;
  // Empty input makes no Update call at all, so Finish alone has to produce a valid stream.
  for (size_t offset = 0; offset < input.size(); offset += pieceSize) {
    // The last piece may be shorter: 65537 bytes in pieces of 7 make 9362 full pieces and one of
    // 3.
    size_t count = std::min(pieceSize, input.size() - offset);
    EXPECT_TRUE(encoder.Update(input.data() + offset, count, sink, error)) << error;
  }
  EXPECT_TRUE(encoder.Finish(sink, error)) << error;
  return output;
}

TEST(XzEncoderTest, RoundTripsSizesAroundItsChunkSize) {
  static const struct {
    size_t size;
    size_t pieceSize;
  } cases[] = {
      {0, 1}, {1, 1}, {65535, 65536}, {65536, 65536}, {65537, 65536}, {65537, 7}, {300000, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The size is also Noise's second argument, so the two rows of 65537 bytes get the same input
    // and differ only in how it is cut.
    const std::string input = norv::test::Noise(c.size, static_cast<uint32_t>(c.size));
    const std::string blob = Encode(kDefaultXzPreset, c.size, input, c.pieceSize);
    // The header decoder takes no length and reads 12 bytes, so a shorter blob has to end the test
    // here.
    ASSERT_GE(blob.size(), 12u);
    lzma_stream_flags flags;
    ASSERT_EQ(lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(blob.data())), LZMA_OK);
    EXPECT_EQ(flags.check, LZMA_CHECK_CRC64);
    std::string decoded;
    // LZMA_STREAM_END means the decoder saw the whole stream to its footer; output cut short would
    // fail even if all the data came out.
    ASSERT_EQ(norv::test::XzDecode(blob, decoded), LZMA_STREAM_END);
    EXPECT_EQ(decoded, input);
  }
}

TEST(XzEncoderTest, WritesTheCheckItIsGiven) {
  const std::string input = norv::test::Text(3000);
  for (lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256}) {
    SCOPED_TRACE(static_cast<int>(check));
    XzEncoder encoder;
    std::string blob;
    std::string error;
    const XzEncoder::Sink sink = [&blob](const uint8_t* data, size_t count) {
      blob.append(reinterpret_cast<const char*>(data), count);
      return true;
    };
    // This Start takes the size second and the check third, unlike the one in Encode, which takes
    // the content kind second and the size third.
    ASSERT_TRUE(encoder.Start(0, input.size(), check, error)) << error;
    ASSERT_TRUE(encoder.Update(input.data(), input.size(), sink, error)) << error;
    ASSERT_TRUE(encoder.Finish(sink, error)) << error;
    lzma_stream_flags flags;
    ASSERT_EQ(lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(blob.data())), LZMA_OK);
    EXPECT_EQ(flags.check, check);
    std::string decoded;
    ASSERT_EQ(norv::test::XzDecode(blob, decoded), LZMA_STREAM_END);
    EXPECT_EQ(decoded, input);
  }
}

TEST(XzEncoderTest, EveryPresetDecodesWithinTheDeviceLimit) {
  // The plain liblzma preset 7 would not: this is what the cap is for.
  uint8_t out[4096];
  // liblzma uses this as the write position as well as the result, so it has to start at 0.
  size_t outSize = 0;
  const std::string sample = norv::test::Text(1000);
  ASSERT_EQ(lzma_easy_buffer_encode(7, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(sample.data()),
                                    sample.size(), out, &outSize, sizeof out),
            LZMA_OK);
  std::string decoded;
  // Shows that the helper's default limit really bites. Decoder memory follows the dictionary
  // declared in the stream, not the data, so 1000 bytes are enough to exceed it.
  ASSERT_EQ(norv::test::XzDecode(std::string(reinterpret_cast<char*>(out), outSize), decoded), LZMA_MEMLIMIT_ERROR);

  for (uint32_t level = 0; level <= 9; ++level) {
    // The extreme flag is a bit beside the level, so the two loops cover twenty presets.
    for (uint32_t preset : {level, level | LZMA_PRESET_EXTREME}) {
      SCOPED_TRACE(preset);
      // Compared by level, since the flag makes no difference: 6 with the flag is not capped, 7
      // without it is.
      EXPECT_EQ(XzPresetIsCapped(preset), level >= 7);
      // A large expected size keeps the preset's own dictionary, up to the cap.
      const std::string blob = Encode(preset, uint64_t{1} << 30, sample, sample.size());
      ASSERT_EQ(norv::test::XzDecode(blob, decoded), LZMA_STREAM_END);
      EXPECT_EQ(decoded, sample);
    }
  }
}

// A chain is listed in the order the encoder applies it. LZMA2 does the compressing and has to
// come last.
const std::vector<lzma_vli> kPlainFilters = {LZMA_FILTER_LZMA2};
const std::vector<lzma_vli> kArmFilters = {LZMA_FILTER_ARMTHUMB, LZMA_FILTER_LZMA2};

TEST(XzEncoderTest, ArmCodeGoesThroughTheThumbBranchFilterAndComesOutSmaller) {
  const std::string library = norv::test::ThumbLibrary(200000, 3);
  // Both runs differ in the content kind alone. The size check below uses whole numbers to ask for
  // more than a tenth saved: if plain took 1000 bytes, arm could take 899 at most, as 8990 is
  // below 9000.
  const std::string plain = Encode(kDefaultXzPreset, library.size(), library, library.size());
  const std::string arm = Encode(kDefaultXzPreset, library.size(), library, library.size(), XzContent::kArmCode);
  EXPECT_EQ(norv::test::XzStreamFilters(plain), std::vector<std::vector<lzma_vli>>{kPlainFilters});
  EXPECT_EQ(norv::test::XzStreamFilters(arm), std::vector<std::vector<lzma_vli>>{kArmFilters});
  // Every call to one function is the same bytes once the filter has made
  // its offset absolute; the plain ARM filter (4-byte BL) would find none.
  EXPECT_LT(arm.size() * 10, plain.size() * 9) << "arm " << arm.size() << ", plain " << plain.size();
  std::string decoded;
  ASSERT_EQ(norv::test::XzDecode(arm, decoded), LZMA_STREAM_END);
  // A plain comparison keeps 200000 binary bytes out of the failure message.
  EXPECT_TRUE(decoded == library);
}

TEST(XzEncoderTest, EveryPresetOfArmCodeDecodesWithinTheDeviceLimit) {
  const std::string library = norv::test::ThumbLibrary(5000, 4);
  for (uint32_t level = 0; level <= 9; ++level) {
    for (uint32_t preset : {level, level | LZMA_PRESET_EXTREME}) {
      SCOPED_TRACE(preset);
      // The largest dictionary the preset allows, as for a large file: the
      // branch filter must not take the chain over the device's limit.
      const std::string blob = Encode(preset, uint64_t{1} << 30, library, library.size(), XzContent::kArmCode);
      EXPECT_EQ(norv::test::XzStreamFilters(blob), std::vector<std::vector<lzma_vli>>{kArmFilters});
      std::string decoded;
      ASSERT_EQ(norv::test::XzDecode(blob, decoded), LZMA_STREAM_END);
      EXPECT_TRUE(decoded == library);
    }
  }
}

TEST(XzEncoderTest, ShortInputsGetADictionaryTheirSize) {
  const std::string input = norv::test::Text(5000);
  const std::string small = Encode(kDefaultXzPreset, input.size(), input, input.size());
  const std::string full = Encode(kDefaultXzPreset, uint64_t{1} << 30, input, input.size());
  std::string decoded;
  // An 8 MiB dictionary needs 8 MiB of decoder memory; the input's size does not.
  EXPECT_EQ(norv::test::XzDecode(small, decoded, 1u << 20), LZMA_STREAM_END);
  EXPECT_EQ(decoded, input);
  // Both blobs hold the same 5000 bytes; only the announced size differs, and that alone takes
  // this one over 1 MiB.
  EXPECT_EQ(norv::test::XzDecode(full, decoded, 1u << 20), LZMA_MEMLIMIT_ERROR);
}

TEST(XzEncoderTest, AFailingSinkStopsTheEncoderAndKeepsItsReason) {
  XzEncoder encoder;
  std::string error;
  ASSERT_TRUE(encoder.Start(0, 100, error));
  const XzEncoder::Sink refuse = [](const uint8_t*, size_t) { return false; };
  const std::string input = norv::test::Noise(100, 5);
  // The stream header comes out first, at the latest when finishing.
  bool updated = encoder.Update(input.data(), input.size(), refuse, error);
  // Either call may be the first to hand bytes to the sink, so the test accepts a refusal from
  // both, and does not call Finish after a failed Update.
  bool finished = updated && encoder.Finish(refuse, error);
  EXPECT_FALSE(finished);
  EXPECT_EQ(error, "") << "the sink gives the reason, not the encoder";
}

TEST(XzEncoderTest, UpdateBeforeStartFails) {
  XzEncoder encoder;
  std::string error;
  const XzEncoder::Sink accept = [](const uint8_t*, size_t) { return true; };
  // The sink accepts everything, so the failure is the encoder's own and, unlike a sink's refusal,
  // must come with a message.
  EXPECT_FALSE(encoder.Update("x", 1, accept, error));
  EXPECT_FALSE(error.empty());
}

class CompressedContentTest : public norv::test::ScratchTest {};

TEST_F(CompressedContentTest, KeepsSmallContentInMemoryAndSpillsTheRestWithoutLoss) {
  // The limit is inclusive: 70000 bytes stay in memory at a limit of 70000 and spill at 69999.
  static const struct {
    size_t memoryLimit;
    bool inMemory;
  } cases[] = {{100000, true}, {70000, true}, {69999, false}, {0, false}};
  const std::string data = norv::test::Noise(70000, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memoryLimit);
    {
      // The inner block ends this object's life before the last check, which expects its temporary
      // file to be gone.
      CompressedContent content(c.memoryLimit, Path("fs.db"));
      // Each Append passes a fixed 10000 bytes, so the data's size must be a multiple of that. At
      // the limit of 69999 the seventh piece is the one that crosses it.
      for (size_t offset = 0; offset < data.size(); offset += 10000) {
        ASSERT_TRUE(content.Append(reinterpret_cast<const uint8_t*>(data.data()) + offset, 10000)) << content.Error();
      }
      EXPECT_EQ(content.Size(), data.size());
      ASSERT_EQ(content.InMemory(), c.inMemory);
      std::string back;
      if (c.inMemory) {
        back.assign(content.Memory().begin(), content.Memory().end());
      } else {
        EXPECT_TRUE(content.Memory().empty());
        ASSERT_TRUE(content.ReadSpilled([&back](const uint8_t* piece, size_t count, uint64_t offset) {
          // Pieces must arrive in order and without gaps: each offset equals the number of bytes
          // already received.
          EXPECT_EQ(offset, back.size());
          back.append(reinterpret_cast<const char*>(piece), count);
          return true;
        })) << content.Error();
      }
      EXPECT_EQ(back, data);
      EXPECT_EQ(norv::test::ListFolder(root_).size(), c.inMemory ? 0u : 1u);
    }
    EXPECT_TRUE(norv::test::ListFolder(root_).empty()) << "temporary file left behind";
  }
}

TEST_F(CompressedContentTest, SpillFailsCleanlyWhereNoFileCanBeMade) {
  // A limit of 0 makes the first byte need a file, and the folder for it was never created.
  CompressedContent content(0, Path("missing/fs.db"));
  const uint8_t byte = 1;
  EXPECT_FALSE(content.Append(&byte, 1));
  EXPECT_NE(content.Error().find("missing/fs.db"), std::string::npos) << content.Error();
  EXPECT_EQ(content.Size(), 0u);
}

}  // namespace
}  // namespace norv::tools
