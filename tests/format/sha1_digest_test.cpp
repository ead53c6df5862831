/*
 * Feeds known messages to the SHA-1 digest through Start, Update and Finish and compares the hex
 * text Finish gives. One object serves all the cases in turn, and a second one that was never
 * started must refuse Update and Finish. The byte-to-hex conversion is tested on its own.
 */
#include "format/sha1_digest.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/hex_text.h"

namespace norv::format {
namespace {

TEST(Sha1DigestTest, MatchesThePublishedVectorsInAnyPieces) {
  static const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  Sha1Digest digest;  // reused: Start begins afresh
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(c.message.size()) + " bytes in pieces of " + std::to_string(piece));
      // One-byte pieces of the million-byte message would mean a million Update calls; 63-byte
      // pieces still take 15874.
      if (piece == 1 && c.message.size() > 1000) {
        continue;
      }
      ASSERT_TRUE(digest.Start());
      for (size_t offset = 0; offset < c.message.size(); offset += piece) {
        ASSERT_TRUE(digest.Update(c.message.data() + offset, std::min(piece, c.message.size() - offset)));
      }
      std::string hex;
      ASSERT_TRUE(digest.Finish(hex));
      EXPECT_EQ(hex, c.digest);
    }
  }
}

TEST(Sha1DigestTest, FinishWithoutStartLeavesTheResultUntouched) {
  Sha1Digest digest;
  std::string hex = "unchanged";
  EXPECT_FALSE(digest.Update("x", 1));
  EXPECT_FALSE(digest.Finish(hex));
  EXPECT_EQ(hex, "unchanged");
}

TEST(LowercaseHexTest, WritesTwoLowercaseDigitsPerByteInOrder) {
  // The values sit where digits turn to letters (0x09, 0x0a) and where a signed char would turn
  // negative (0x7f, 0x80).
  static const unsigned char kBytes[] = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xf0, 0xff};
  EXPECT_EQ(io::LowercaseHex(kBytes, sizeof kBytes), "00090a7f80abf0ff");
  EXPECT_EQ(io::LowercaseHex(kBytes, 0), "");
}

}  // namespace
}  // namespace norv::format
