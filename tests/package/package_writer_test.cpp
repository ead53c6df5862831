/*
 * Writes packages from input files and checks the result in two ways: by parsing and extracting
 * with the reader, and by comparing bytes with the layout and a separately computed MD5. The first
 * shows that writer and reader agree, the second that they do not merely share a mistake. The
 * remaining tests feed inputs that must be refused and check that the output path is as it was
 * before. Inputs are small files in the scratch folder, or sparse ones where only the size
 * matters.
 */
#include "package/package_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "package/upgrade_file.h"
#include "tests/package/reader_fixture.h"

namespace norv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using upgradeFile::UpgradeFile;
using upgradeFile::WritePackage;

class WriterTest : public ReaderTest {
 protected:
  // Returns the paths in the order of contents, which is the order of the inner files in the
  // package. The names "input0", "input1" and so on matter, because the writer stores them in the
  // inner headers.
  std::vector<std::string> StoreInputs(const std::vector<std::string>& contents) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < contents.size(); ++i) {
      paths.push_back(Store("input" + std::to_string(i), contents[i]));
    }
    return paths;
  }

  // Reads through uint8_t because a plain char may be signed, and a byte such as 0xF0 would then
  // extend its sign over the higher bytes. The caller must leave four bytes from at on.
  static uint32_t BigEndian32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
};

TEST_F(WriterTest, RoundTripThroughTheReader) {
  // The empty input stands in the middle because an empty last one is refused. 131075 and 70000
  // bytes are larger than one 65536-byte block and no multiple of it.
  const std::vector<std::string> contents = {PatternBytes(10, 1), "", PatternBytes(65536 * 2 + 3, 2),
                                             PatternBytes(1, 3), PatternBytes(70000, 4)};
  const std::vector<std::string> inputs = StoreInputs(contents);
  const std::string package = Path("udpackage");
  std::string error;
  ASSERT_TRUE(WritePackage(inputs, package, error)) << error;
  EXPECT_TRUE(error.empty());

  UpgradeFile reader;
  std::vector<std::string> lines;
  ASSERT_TRUE(Parse(reader, package, lines)) << reader.ErrorMessage();
  ASSERT_EQ(reader.InnerFiles().size(), contents.size());
  // Follows the layout alongside the reader: each round adds 128 for the inner header, checks the
  // payload start, then adds the payload. The first two starts are 256 and 256 + 10 + 128 = 394.
  uint32_t offset = 128;
  uint32_t sum = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    offset += 128;
    EXPECT_EQ(reader.PayloadOffsets()[i], offset) << i;
    offset += static_cast<uint32_t>(contents[i].size());
    sum += static_cast<uint32_t>(contents[i].size());

    const std::string output = Path("out" + std::to_string(i));
    ASSERT_TRUE(reader.ExtractFile(static_cast<uint32_t>(i), output)) << reader.ErrorMessage();
    EXPECT_TRUE(ReadFile(output) == contents[i]) << i;
  }
  // The file size in the package header counts payload bytes only: 201086 here, while the whole
  // file has 201854 with its six headers.
  EXPECT_EQ(reader.Header().FileSize(), sum);
  EXPECT_EQ(ReadFile(package).size(), offset);  // nothing after the last inner file
}

// Checked against the layout and OpenSSL's MD5, not against the reader.
TEST_F(WriterTest, WritesTheDocumentedBytes) {
  const std::vector<std::string> inputs = StoreInputs(ExamplePayloads());
  const std::string packagePath = Path("udexample");
  std::string error;
  ASSERT_TRUE(WritePackage(inputs, packagePath, error)) << error;
  const std::string bytes = ReadFile(packagePath);
  // 128 for the package header, 128 + 10 for the first inner file and 128 + 20 for the second.
  ASSERT_EQ(bytes.size(), 414u);

  EXPECT_EQ(bytes.substr(0, 6), "\x55\xDE\xAD\xBE\xEF\x55");
  // A 32-byte text field, filled up with zeros. After the 7 bytes of "fwpack " the version may
  // take at most 25, or the padding count would wrap.
  EXPECT_EQ(bytes.substr(8, 32),
            std::string("fwpack ") + kProductVersion + std::string(32 - 7 - std::strlen(kProductVersion), '\0'));
  EXPECT_EQ(BigEndian32(bytes, 88), 30u);
  EXPECT_EQ(bytes.substr(112, 16), ReferenceMd5(bytes.substr(0, 112)));
  // Everything else in the package header is zero.
  std::string rest = bytes.substr(0, 112);
  // Blanks identity and text (0..39) and then the file size (88..91). The copy ends before the
  // digest at 112, so what is left must be zero.
  rest.replace(0, 40, 40, '\0');
  rest.replace(88, 4, 4, '\0');
  EXPECT_EQ(rest, std::string(112, '\0'));

  static const struct {
    size_t header;
    size_t size;
    const char* name;
  } inner[] = {{128, 10, "input0"}, {266, 20, "input1"}};
  for (const auto& f : inner) {
    const std::string header = bytes.substr(f.header, 128);
    EXPECT_EQ(header.substr(0, 4), "\xF1\xE2\xD3\xC4");
    EXPECT_EQ(BigEndian32(header, 4), 0u);
    EXPECT_EQ(BigEndian32(header, 8), 0u);
    EXPECT_EQ(BigEndian32(header, 12), f.size);
    // The bare file name, without its folder, zero-padded to 32 bytes.
    EXPECT_EQ(header.substr(16, 32), f.name + std::string(32 - std::string(f.name).size(), '\0'));
    EXPECT_EQ(header.substr(48, 64), std::string(64, '\0'));
    // Unlike the package digest, this one also covers the payload that follows the header.
    EXPECT_EQ(header.substr(112, 16), ReferenceMd5(header.substr(0, 112) + bytes.substr(f.header + 128, f.size)));
  }
}

TEST_F(WriterTest, FailuresLeaveTheOutputAsItWas) {
  const std::string output = Path("out/udpackage");
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  WriteFile(output, "old package");
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  const std::string good = Store("good", "payload");
  Store("empty", "");

  static const struct {
    const char* name;
    std::vector<std::string> inputs;
    const char* errorPart;
  } cases[] = {
      {"no inputs", {}, "at least one inner file"},
      {"missing input", {"good", "missing"}, "missing: No such file or directory"},
      {"folder as input", {"good", "folder"}, "folder is not a regular file"},
      {"device as input", {"good", "/dev/null"}, "/dev/null is not a regular file"},
      {"empty last input", {"good", "empty"}, "empty is empty: the device stops reading a package before"},
      {"more inner files than a device reads", std::vector<std::string>(17, "good"),
       "17 inner files: a package may have at most 16"},
      // Checked before anything is read or written: a later bad input stops
      // the run before the output is created.
      {"bad input after an empty one", {"empty", "good", "missing"}, "missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> inputs;
    // A name starting with a slash is used as it is, any other is placed in the scratch folder.
    for (const std::string& name : c.inputs) {
      inputs.push_back(name[0] == '/' ? name : Path(name));
    }
    std::string error;
    EXPECT_FALSE(WritePackage(inputs, output, error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.errorPart)) << c.name;
    EXPECT_EQ(ReadFile(output), "old package") << c.name;
    // A single entry shows that no partly written file stayed beside the old package.
    EXPECT_THAT(List(Path("out")), ElementsAre("udpackage")) << c.name;
  }

  std::string error;
  // The input is good here, so the error can only come from the output's missing folder.
  EXPECT_FALSE(WritePackage({good}, Path("missing/udpackage"), error));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

// Sparse inputs: the limit is checked before anything is read.
TEST_F(WriterTest, RefusesAPackageOfTwoGibibytesOrMore) {
  const std::string small = Store("small", PatternBytes(10));
  const std::string large = Path("large");
  WriteFile(large, "");
  // 128 + (128 + 10) + (128 + size) == 2^31
  ASSERT_EQ(::truncate(large.c_str(), (off_t{1} << 31) - 394), 0);

  const std::string output = Path("udhuge");
  std::string error;
  EXPECT_FALSE(WritePackage({small, large}, output, error));
  // The message gives the total that was reached and, below, the input that took it there.
  // 2147483648 is the smallest size refused.
  EXPECT_THAT(error, HasSubstr("2147483648"));
  EXPECT_THAT(error, HasSubstr(large));
  EXPECT_EQ(::access(output.c_str(), F_OK), -1);

  // Cut to 32 bits, 5 GiB would be 1 GiB and pass the limit, so the sum has to be made in a wider
  // type.
  ASSERT_EQ(::truncate(large.c_str(), off_t{5} << 30), 0);  // beyond 32 bits as well
  EXPECT_FALSE(WritePackage({large}, output, error));
  EXPECT_THAT(error, HasSubstr("smaller than 2 GiB"));
}

}  // namespace
}  // namespace norv::test
