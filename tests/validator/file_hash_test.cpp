/*
 * Checks a file's SHA-1, given as 40 lowercase hex digits, and the comparison built on it.
 * GenerateFileHash hands the digest back through its argument and leaves that argument alone when
 * the file cannot be opened or read. VerifyFileHash wants an exact match with the expected text
 * and explains a failure on stdout when its last argument is true, so several tests capture stdout
 * around the call.
 */
#include "validator/file_hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/validator/test_support.h"

namespace norv::upgrader::test {
namespace {

class FileHashTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }
  Scratch scratch;
};

// FIPS 180 vectors, and sizes around the read buffer.
TEST_F(FileHashTest, DigestIsLowercaseSha1OfTheWholeFile) {
  // Sizes one under, at and one over 65536 end in a read that is just short, exactly full or
  // followed by a single byte; 3 * 65536 + 1024 adds several full reads and a partial one.
  const struct {
    std::string content;
    std::string digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Pattern(65535), Sha1Hex(Pattern(65535))},
      {Pattern(65536), Sha1Hex(Pattern(65536))},
      {Pattern(65537), Sha1Hex(Pattern(65537))},
      {Pattern(3 * 65536 + 1024), Sha1Hex(Pattern(3 * 65536 + 1024))},
  };
  for (const auto& c : cases) {
    // The sizes all differ, so the size alone names the failing row.
    SCOPED_TRACE(c.content.size());
    WriteFile(P("f"), c.content);
    std::string digest;
    ASSERT_TRUE(GenerateFileHash(P("f"), digest));
    EXPECT_EQ(digest, c.digest);
  }
}

// Hashing the link's own text, "real", would give another digest; the expected one belongs to
// "abc", the content of the target.
TEST_F(FileHashTest, LinkIsFollowed) {
  WriteFile(P("real"), "abc");
  MakeSymlink("real", P("link"));
  std::string digest;
  ASSERT_TRUE(GenerateFileHash(P("link"), digest));
  EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(FileHashTest, UnopenableFileLeavesDigestUntouched) {
  std::string digest = "unchanged";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(GenerateFileHash(P("missing"), digest));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to open \"" + P("missing") + "\": Error 2\n");
  EXPECT_EQ(digest, "unchanged");
}

TEST_F(FileHashTest, UnreadableFileFails) {
  MakeFolder(P("dir"));  // opens, but read fails with EISDIR
  std::string digest = "unchanged";
  EXPECT_FALSE(GenerateFileHash(P("dir"), digest));
  EXPECT_EQ(digest, "unchanged");
}

TEST_F(FileHashTest, VerifyComparesByteForByte) {
  WriteFile(P("f"), "abc");
  const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
  std::string upper = digest;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The digest has 40 digits, so the 39-digit prefix and the copy with a space added would both
  // pass a comparison that stopped at the shorter length.
  const struct {
    const char* name;
    std::string expected;
    bool result;
  } cases[] = {
      {"equal", digest, true},
      {"uppercase", upper, false},
      {"empty", "", false},
      {"prefix", digest.substr(0, 39), false},
      {"longer", digest + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyFileHash(P("f"), c.expected, false), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(FileHashTest, VerifyExplainsInDebug) {
  WriteFile(P("f"), "abc");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(VerifyFileHash(P("f"), "0123", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Hash mismatch for " + P("f") + "\n  Expected: 0123\n  Local: a9993e364706816aba3e25717850c26c9cd0d89d\n");

  ::testing::internal::CaptureStdout();
  // Two lines come out here: the first is the message GenerateFileHash prints itself, the second
  // is added by VerifyFileHash.
  EXPECT_FALSE(VerifyFileHash(P("missing"), "0123", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Unable to open \"" + P("missing") + "\": Error 2\nUnable to generate hash for " + P("missing") + "\n");
}

}  // namespace
}  // namespace norv::upgrader::test
