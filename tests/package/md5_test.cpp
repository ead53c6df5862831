/*
 * Compares the MD5 functions with published digests and with a reference implementation, across
 * lengths, alignments and piece sizes. Each digest takes md5_init, then any number of md5_append
 * calls, then md5_finish, with all progress held in the caller's Md5State. Two tests look inside
 * that state, at an append that must change nothing and at the carry in the bit count.
 */
#include "package/md5.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/package/package_image.h"
#include "tests/support/test_files.h"

namespace {

using norv::test::PatternBytes;
using norv::test::ReferenceMd5;

std::string Hex(const std::string& bytes) {
  return norv::test::HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Digest of data fed in pieces of chunk bytes (the whole at once for 0).
std::string Md5InChunks(const std::string& data, size_t chunk) {
  Md5State state{};
  md5_init(&state);
  // A step of 0 would never advance the loop below, so 0 stands for a single append instead.
  if (chunk == 0) {
    md5_append(&state, Bytes(data), static_cast<int32_t>(data.size()));
  } else {
    for (size_t at = 0; at < data.size(); at += chunk) {
      // The last piece may be shorter: 130 bytes in chunks of 63 go in as 63, 63 and 4.
      const size_t n = std::min(chunk, data.size() - at);
      md5_append(&state, Bytes(data) + at, static_cast<int32_t>(n));
    }
  }
  uint8_t digest[16];
  md5_finish(&state, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

TEST(Md5Test, Rfc1321TestSuite) {
  static const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Md5InChunks(c.message, 0)), c.digest) << '"' << c.message << '"';
  }
}

// Lengths 0..130 cross the pad boundaries (55/56, 63/64/65, 119/120, 127/128);
// each start offset 0..3 sends whole blocks through the in-place path and the
// copying path of the transform.
TEST(Md5Test, EveryLengthAroundPadBoundariesAtEveryAlignment) {
  // The 4 spare bytes keep the longest read inside the source: start 3 plus length 130 ends at 133
  // of 134.
  const std::string source = PatternBytes(130 + 4, 7);
  for (size_t misalign = 0; misalign < 4; ++misalign) {
    for (size_t length = 0; length <= 130; ++length) {
      const std::string message = source.substr(misalign, length);
      Md5State state{};
      md5_init(&state);
      md5_append(&state, Bytes(source) + misalign, static_cast<int32_t>(length));
      uint8_t digest[16];
      md5_finish(&state, digest);
      EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(digest), 16)), Hex(ReferenceMd5(message)))
          << "length " << length << ", misaligned by " << misalign;
    }
  }
}

TEST(Md5Test, DigestDependsOnlyOnTheBytesNotOnHowTheyAreFed) {
  // The lengths lie around 112 and 1024 as well as at 0 and 1, and 70001 spans many blocks.
  for (size_t length : {0, 1, 111, 112, 113, 1023, 1024, 1025, 5000, 70001}) {
    const std::string data = PatternBytes(length, static_cast<unsigned>(length));
    const std::string expected = Hex(ReferenceMd5(data));
    for (size_t chunk : {0, 1, 3, 63, 64, 65, 112, 1024}) {
      EXPECT_EQ(Hex(Md5InChunks(data, chunk)), expected) << "length " << length << ", chunk " << chunk;
    }
  }
}

TEST(Md5Test, CountOfZeroOrLessLeavesTheStateUnchanged) {
  const std::string data = PatternBytes(100, 3);
  for (int32_t count : {0, -1, -64, INT32_MIN}) {
    Md5State state{};
    // Filling the state first gives known values to bytes that md5_init may leave alone, so memcmp
    // compares no indeterminate ones.
    std::memset(&state, 0xA5, sizeof state);
    md5_init(&state);
    // 37 bytes are less than a 64-byte block, so they wait in the state, where a faulty append
    // could disturb them.
    md5_append(&state, Bytes(data), 37);  // leaves bytes pending
    Md5State before{};
    std::memcpy(&before, &state, sizeof state);

    md5_append(&state, Bytes(data), count);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0) << "count " << count;
  }
}

TEST(Md5Test, BitCountCarriesIntoTheHighWord) {
  Md5State state{};
  std::memset(&state, 0, sizeof state);
  md5_init(&state);
  // One more byte adds 8 bits: 0xFFFFFFF8 + 8 is 2^32, so the low word wraps to 0 and the high
  // word becomes 1. Setting the count directly avoids feeding half a gigabyte.
  state.bitCount[0] = 0xFFFFFFF8u;  // 2^29 - 1 bytes so far
  const uint8_t byte = 0;
  md5_append(&state, &byte, 1);
  EXPECT_EQ(state.bitCount[0], 0u);
  EXPECT_EQ(state.bitCount[1], 1u);
}

}  // namespace
