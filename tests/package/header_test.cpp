/*
 * Parses package headers and inner-file headers from byte strings and checks the decoded fields,
 * the error texts and what remains after a failure. Sample builders make one valid header of each
 * kind; parameterized cases then flip one byte or shorten the length, and peer classes read the
 * private fields. The two parsers differ: the package header's digest is checked during the parse,
 * after the fields are stored, while the inner header's digest is only stored, for ValidateMD5Hash
 * to compare later.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/inner_file_information.h"
#include "package/upgrade_file_information.h"
#include "tests/package/package_image.h"

namespace norv::upgradeFile {

// Gives the tests read access to private fields. It holds a reference, not a copy, so a peer made
// once also shows the results of later parses, and the record must outlive it.
class UpgradeFileInformationTestPeer {
 public:
  explicit UpgradeFileInformationTestPeer(const UpgradeFileInformation& h) : h_(h) {}
  bool headerValid() const { return h_.headerValid; }
  uint16_t halfWord() const { return h_.halfWord; }
  const std::string& textA() const { return h_.textA; }
  const std::string& textB() const { return h_.textB; }
  const std::string& textC() const { return h_.textC; }
  uint32_t wordA() const { return h_.wordA; }
  const std::string& textD() const { return h_.textD; }
  const std::string& textE() const { return h_.textE; }
  uint32_t wordB() const { return h_.wordB; }
  // The digest is 16 raw bytes that may include zeros, so the length is given and no terminator is
  // looked for.
  std::string md5Hash() const { return std::string(reinterpret_cast<const char*>(h_.md5Hash), 16); }
  const std::string& errorMessage() const { return h_.errorMessage; }

 private:
  const UpgradeFileInformation& h_;
};

// Works like the package header's peer: it refers to a live record and must not outlive it.
class InnerFileInformationTestPeer {
 public:
  explicit InnerFileInformationTestPeer(const InnerFileInformation& i) : i_(i) {}
  uint32_t innerWordA() const { return i_.innerWordA; }
  uint32_t innerWordB() const { return i_.innerWordB; }
  const std::string& innerText() const { return i_.innerText; }
  std::string md5Hash() const { return std::string(reinterpret_cast<const char*>(i_.md5Hash), 16); }
  const std::string& errorMessage() const { return i_.errorMessage; }

 private:
  const InnerFileInformation& i_;
};

namespace {

using test::PutBigEndian32;
using test::ReferenceMd5;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint32_t BigEndian32(const std::string& s, size_t at) {
  const uint8_t* p = Bytes(s) + at;
  // Each byte is widened to uint32_t before the shift; as an int, a byte of 0x80 or more shifted
  // by 24 would not fit. The bytes 00 01 00 00 give 65536.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A valid package header whose fields all differ from a fresh record's, with
// texts both full-width and short, and bytes 92..111 not all zero.
std::string SamplePackageHeader() {
  std::string h(128, '\0');
  h.replace(0, 6, "\x55\xDE\xAD\xBE\xEF\x55", 6);
  h[6] = '\x01';
  h[7] = '\x02';
  // Only 3 of the field's 32 bytes are set; the 29 zeros after them count as part of the decoded
  // text.
  h.replace(8, 3, "abc");
  h.replace(40, 16, "0123456789ABCDEF");
  h.replace(56, 8, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  PutBigEndian32(h, 64, 0x01020304);
  h.replace(68, 3, "xyz");
  h.replace(76, 8, "EEEEEEEE");
  PutBigEndian32(h, 84, 0xFFFFFFFF);
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // be taken as empty. The size it encodes is 65536.
  h.replace(88, 4, "\x00\x01\x00\x00", 4);
  h.replace(92, 20, "not interpreted.....");
  // This must come last: the digest covers bytes 0..111, so changing one of them afterwards would
  // make the header invalid.
  h.replace(112, 16, ReferenceMd5(h.substr(0, 112)));
  return h;
}

std::string SampleInnerHeader() {
  std::string h(128, '\0');
  h.replace(0, 4, "\xF1\xE2\xD3\xC4", 4);
  PutBigEndian32(h, 4, 0x11223344);
  PutBigEndian32(h, 8, 7);
  // The size stands at bytes 12..15 and is the value that the tests of successful parses expect
  // back.
  PutBigEndian32(h, 12, 65536);
  h.replace(16, 3, "abc");
  h.replace(48, 64, std::string(64, '\x5A'));
  h.replace(112, 16, "0123456789abcdef");  // checked by the reader, not here
  return h;
}

// One parse attempt on a sample header. The name becomes part of the test's name, so it must be
// unique in its suite and hold only letters, digits or underscores.
struct HeaderCase {
  std::string name;
  uint32_t length;    // length passed to ParseHeader (buffer is 1024 bytes)
  int changedByte;    // byte flipped in the sample, -1 for none
  const char* error;  // nullptr when the parse succeeds
};

std::vector<HeaderCase> PackageHeaderCases() {
  std::vector<HeaderCase> cases = {
      {"Exact", 128, -1, nullptr},
      {"LongerBuffer", 1024, -1, nullptr},
      {"ShortBuffer", 127, -1, "Buffer is smaller than header size"},
  };
  for (int i = 0; i < 128; ++i) {
    // The identity is checked before the digest, so bytes 0..5 report the identity. Bytes 6..127
    // report the digest, whether the flip hits the covered bytes or the stored digest itself.
    cases.push_back({"Byte" + std::to_string(i), 128, i, i < 6 ? "Header identity failed" : "Header MD5 check failed"});
  }
  return cases;
}

class PackageHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PackageHeaderTest, ParsesOrFailsForTheRightReason) {
  const HeaderCase& c = GetParam();
  // Pattern bytes fill the buffer up to 1024, so the longest length passed stays inside it, and
  // bytes after the header must not affect the result.
  std::string buffer = SamplePackageHeader() + test::PatternBytes(1024 - 128);
  if (c.changedByte >= 0) {
    buffer[c.changedByte] = static_cast<char>(buffer[c.changedByte] ^ 0xFF);
  }

  UpgradeFileInformation header;
  const bool ok = header.ParseHeader(Bytes(buffer), c.length);
  UpgradeFileInformationTestPeer peer(header);
  if (c.error == nullptr) {
    EXPECT_TRUE(ok);
    EXPECT_TRUE(peer.headerValid());
    EXPECT_EQ(header.FileSize(), 65536u);
    return;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(peer.errorMessage(), c.error);
  EXPECT_FALSE(peer.headerValid());
  // The std::string makes this a comparison of text; two const char* would be compared as
  // addresses.
  if (std::string(c.error) == "Header MD5 check failed") {
    // The fields are taken before the digest check.
    EXPECT_EQ(header.FileSize(), BigEndian32(buffer, 88));
    EXPECT_EQ(peer.md5Hash(), buffer.substr(112, 16));
  } else {
    // A short buffer or a wrong identity is refused before any field is stored, so a new record
    // keeps its empty values.
    EXPECT_EQ(header.FileSize(), 0u);
    EXPECT_TRUE(peer.textA().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackageHeaderTest, ::testing::ValuesIn(PackageHeaderCases()),
                         [](const auto& info) { return info.param.name; });

TEST(PackageHeaderFieldsTest, DecodesBigEndianNumbersAndFullWidthTexts) {
  const std::string buffer = SamplePackageHeader();
  UpgradeFileInformation header;
  ASSERT_TRUE(header.ParseHeader(Bytes(buffer), 128));
  UpgradeFileInformationTestPeer peer(header);

  // Bytes 01 02 read high byte first are 0x0102, or 258; low byte first would give 513.
  EXPECT_EQ(peer.halfWord(), 258);
  // Texts keep their full field width, trailing zeros included.
  EXPECT_EQ(peer.textA(), std::string("abc") + std::string(29, '\0'));
  EXPECT_EQ(peer.textB(), "0123456789ABCDEF");
  EXPECT_EQ(peer.textC(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(peer.wordA(), 0x01020304u);
  EXPECT_EQ(peer.textD(), std::string("xyz") + std::string(5, '\0'));
  EXPECT_EQ(peer.textE(), "EEEEEEEE");
  EXPECT_EQ(peer.wordB(), 0xFFFFFFFFu);
  EXPECT_EQ(header.FileSize(), 65536u);
  EXPECT_EQ(header.HeaderSize(), 128u);
  EXPECT_EQ(peer.md5Hash(), buffer.substr(112, 16));
}

TEST(PackageHeaderFieldsTest, FailedParsesLeaveEarlierResults) {
  std::string other = SamplePackageHeader();
  PutBigEndian32(other, 88, 30);
  // The digest has to be made again after the size changed, or this header would fail its own
  // check.
  other.replace(112, 16, ReferenceMd5(other.substr(0, 112)));

  UpgradeFileInformation header;
  ASSERT_TRUE(header.ParseHeader(Bytes(other), 128));

  std::string wrongIdentity = SamplePackageHeader();
  wrongIdentity[5] = 0;
  EXPECT_FALSE(header.ParseHeader(Bytes(wrongIdentity), 128));
  EXPECT_FALSE(header.ParseHeader(Bytes(SamplePackageHeader()), 127));
  // Both refused buffers carry a size of 65536, so 30 can only come from the first parse.
  EXPECT_EQ(header.FileSize(), 30u);  // neither failure touched the fields

  std::string wrongDigest = SamplePackageHeader();
  wrongDigest[127] ^= 1;
  EXPECT_FALSE(header.ParseHeader(Bytes(wrongDigest), 128));
  UpgradeFileInformationTestPeer peer(header);
  EXPECT_EQ(peer.errorMessage(), "Header MD5 check failed");
  EXPECT_TRUE(peer.headerValid());  // a digest failure does not reset it
  // The size now comes from the header that failed, so after a digest error the fields no longer
  // describe the last good header. The return value is what tells the two apart.
  EXPECT_EQ(header.FileSize(), 65536u);

  ASSERT_TRUE(header.ParseHeader(Bytes(other), 128));
  EXPECT_EQ(peer.errorMessage(), "Header MD5 check failed");  // not cleared by a success
}

std::vector<HeaderCase> InnerHeaderCases() {
  std::vector<HeaderCase> cases = {
      {"Exact", 128, -1, nullptr},
      {"LongerBuffer", 1024, -1, nullptr},
      {"ShortBuffer", 127, -1, "Buffer is smaller than header size"},
  };
  // Identity bytes only; nothing else is checked here, the digest included.
  for (int i = 0; i < 128; ++i) {
    // Flipping a size byte would parse, but the test expects 65536 from each success. That leaves
    // 4 identity failures and 120 flips that must parse.
    if (i < 12 || i >= 16) {  // bytes 12..15 are the size, checked below
      cases.push_back({"Byte" + std::to_string(i), 128, i, i < 4 ? "Internal file header identity failed" : nullptr});
    }
  }
  return cases;
}

class InnerHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(InnerHeaderTest, ChecksOnlySizeAndIdentity) {
  const HeaderCase& c = GetParam();
  std::string buffer = SampleInnerHeader() + test::PatternBytes(1024 - 128);
  if (c.changedByte >= 0) {
    buffer[c.changedByte] = static_cast<char>(buffer[c.changedByte] ^ 0xFF);
  }
  InnerFileInformation info;
  const bool ok = info.ParseHeader(Bytes(buffer), c.length);
  InnerFileInformationTestPeer peer(info);
  if (c.error == nullptr) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(info.FileSize(), 65536u);
    // The digest is compared with the buffer after the flip, so it must be stored as found, even
    // when bytes 112..127 were changed.
    EXPECT_EQ(peer.md5Hash(), buffer.substr(112, 16));
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(peer.errorMessage(), c.error);
    EXPECT_EQ(info.FileSize(), 0u);
    EXPECT_TRUE(peer.innerText().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InnerHeaderTest, ::testing::ValuesIn(InnerHeaderCases()),
                         [](const auto& info) { return info.param.name; });

TEST(InnerHeaderFieldsTest, DecodesFieldsAndKeepsThemAcrossFailures) {
  const std::string buffer = SampleInnerHeader();
  InnerFile file;
  ASSERT_TRUE(file.ParseHeader(Bytes(buffer), 128));
  EXPECT_EQ(file.FileSize(), 65536u);

  InnerFileInformation info;
  ASSERT_TRUE(info.ParseHeader(Bytes(buffer), 128));
  InnerFileInformationTestPeer peer(info);
  EXPECT_EQ(peer.innerWordA(), 0x11223344u);
  EXPECT_EQ(peer.innerWordB(), 7u);
  EXPECT_EQ(peer.innerText(), std::string("abc") + std::string(29, '\0'));
  EXPECT_EQ(peer.md5Hash(), "0123456789abcdef");

  std::string wrongIdentity = SampleInnerHeader();
  // With size 5 in the refused header, a parser that stored fields before checking the identity
  // would show 5 instead of 65536.
  PutBigEndian32(wrongIdentity, 12, 5);
  wrongIdentity[3] = 0;
  EXPECT_FALSE(info.ParseHeader(Bytes(wrongIdentity), 128));
  EXPECT_EQ(info.FileSize(), 65536u);
  EXPECT_EQ(peer.innerWordA(), 0x11223344u);
}

TEST(InnerHeaderFieldsTest, ValidateMD5HashComparesTheFirstSixteenBytes) {
  const std::string buffer = SampleInnerHeader();
  InnerFile file;
  ASSERT_TRUE(file.ParseHeader(Bytes(buffer), 128));

  // Extra bytes after the sixteenth are ignored, as with length 19, but a length of 15 is refused
  // even though those bytes match. The last two cases differ in only the last or the first byte.
  static const struct {
    const char* digest;
    uint32_t length;
    bool equal;
  } cases[] = {
      {"0123456789abcdef", 16, true},  {"0123456789abcdefXYZ", 19, true}, {"0123456789abcdef", 15, false},
      {"0123456789abcdeF", 16, false}, {"x123456789abcdef", 16, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file.ValidateMD5Hash(reinterpret_cast<const uint8_t*>(c.digest), c.length), c.equal)
        << c.digest << " / " << c.length;
  }
}

}  // namespace
}  // namespace norv::upgradeFile
