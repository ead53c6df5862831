// Bad packages: every header field and payload region corrupted, cuts at
// every boundary, a wrong package fileSize, trailing bytes, an empty file, a
// folder and a FIFO named "ud...". fwpack inspect reports the reader's exact
// reason; on the device the locator passes over every invalid candidate
// silently, so fwpilot reports "Unable to locate upgrade file", extracts
// nothing and changes nothing but its markers.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/sample_trees.h"
#include "tests/support/program_run.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr uint32_t kHeader = 128;
constexpr char kNotLocated[] = "Unable to locate upgrade file";

uint32_t Word(const std::string& bytes, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutWord(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
  }
}

// Where each inner file's header and payload lie, read independently of the
// package code.
struct Layout {
  std::vector<uint32_t> headers;
  std::vector<uint32_t> payloads;
  std::vector<uint32_t> sizes;
  uint32_t total = 0;  // sum of the payload sizes
};

Layout ReadLayout(const std::string& package) {
  Layout layout;
  const uint32_t fileSize = Word(package, 88);
  uint32_t at = kHeader;
  while (layout.total < fileSize && at + kHeader <= package.size()) {
    const uint32_t size = Word(package, at + 12);
    layout.headers.push_back(at);
    layout.payloads.push_back(at + kHeader);
    layout.sizes.push_back(size);
    layout.total += size;
    at += kHeader + size;
  }
  return layout;
}

// The package header with fileSize replaced and its digest made anew.
std::string WithFileSize(std::string package, uint32_t fileSize) {
  PutWord(package, 88, fileSize);
  package.replace(112, 16, ReferenceMd5(package.substr(0, 112)));
  return package;
}

// An inner-file header for a payload of size bytes, its digest still zero.
std::string InnerHeader(uint32_t size) {
  std::string header(kHeader, '\0');
  header.replace(0, 4, "\xF1\xE2\xD3\xC4");
  PutWord(header, 12, size);
  return header;
}

// A valid inner-file header of an empty payload.
std::string EmptyInnerFile() {
  std::string header = InnerHeader(0);
  header.replace(112, 16, ReferenceMd5(header.substr(0, 112)));
  return header;
}

enum class Region { kPackageHeader, kInnerHeader, kPayload };
constexpr int64_t kMiddle = -2;
constexpr int64_t kLastByte = -1;

struct RejectCase {
  std::string name;
  enum Kind { kFlip, kCut, kFileSize } kind;
  Region region;
  int inner;       // inner file, for kInnerHeader and kPayload
  int64_t offset;  // within the region; kMiddle, kLastByte for payloads
  uint8_t mask;    // kFlip: bits flipped
  int64_t delta;   // kFileSize: added to the true sum (when absolute is false)
  bool absolute;   // kFileSize: delta is the value itself
  std::string message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// The payload sizes of the synthetic package: over and under the reader's
// 1024-byte chunk.
const uint32_t kInnerSizes[] = {700, 1500, 2100, 300, 1200};
constexpr int kInnerFiles = 5;

std::vector<RejectCase> RejectCases() {
  std::vector<RejectCase> cases;
  auto flip = [&](std::string name, Region region, int inner, int64_t offset, const std::string& message,
                  uint8_t mask = 0x01) {
    cases.push_back({std::move(name), RejectCase::kFlip, region, inner, offset, mask, 0, false, message});
  };
  auto cut = [&](std::string name, Region region, int inner, int64_t offset, const std::string& message) {
    cases.push_back({std::move(name), RejectCase::kCut, region, inner, offset, 0, 0, false, message});
  };
  auto size = [&](std::string name, int64_t value, bool absolute) {
    cases.push_back({std::move(name), RejectCase::kFileSize, Region::kPackageHeader, 0, 0, 0, value, absolute,
                     "Unable to read inner file header"});
  };
  // Every field of the package header, its uninterpreted bytes and its digest.
  const struct {
    const char* field;
    int64_t offset;
  } packageBytes[] = {{"IdentityFirst", 0}, {"IdentityLast", 5},  {"HalfWord", 6}, {"TextA", 8},
                      {"TextAEnd", 39},     {"TextB", 40},        {"TextC", 56},   {"WordA", 64},
                      {"TextD", 68},        {"TextE", 76},        {"WordB", 84},   {"FileSize", 91},
                      {"Reserved", 92},     {"ReservedEnd", 111}, {"Digest", 112}, {"DigestEnd", 127}};
  for (const auto& b : packageBytes) {
    flip(std::string("PackageHeader") + b.field, Region::kPackageHeader, 0, b.offset, "Unable to parse header");
  }
  // Every field of an inner header, for the first, a middle and the last inner file.
  for (int inner : {0, 2, 4}) {
    const std::string at = "InnerHeader" + std::to_string(inner);
    flip(at + "IdentityFirst", Region::kInnerHeader, inner, 0, "Unable to parse inner header");
    flip(at + "IdentityLast", Region::kInnerHeader, inner, 3, "Unable to parse inner header");
    flip(at + "WordA", Region::kInnerHeader, inner, 4, "Header MD5 check failed");
    flip(at + "WordB", Region::kInnerHeader, inner, 8, "Header MD5 check failed");
    // 2^31 more payload than the file holds.
    flip(at + "FileSizeHigh", Region::kInnerHeader, inner, 12, "Unable to read bytes", 0x80);
    flip(at + "Text", Region::kInnerHeader, inner, 16, "Header MD5 check failed");
    flip(at + "Reserved", Region::kInnerHeader, inner, 48, "Header MD5 check failed");
    flip(at + "ReservedEnd", Region::kInnerHeader, inner, 111, "Header MD5 check failed");
    flip(at + "Digest", Region::kInnerHeader, inner, 112, "Header MD5 check failed");
    flip(at + "DigestEnd", Region::kInnerHeader, inner, 127, "Header MD5 check failed");
  }
  // One byte more or less of a payload that is not the last: the digest
  // covers a different range.
  flip("InnerHeader0FileSizeLow", Region::kInnerHeader, 0, 15, "Header MD5 check failed");
  // Every payload: first, middle and last byte.
  for (int inner = 0; inner < kInnerFiles; ++inner) {
    const std::string at = "Payload" + std::to_string(inner);
    flip(at + "First", Region::kPayload, inner, 0, "Header MD5 check failed");
    flip(at + "Middle", Region::kPayload, inner, kMiddle, "Header MD5 check failed");
    flip(at + "Last", Region::kPayload, inner, kLastByte, "Header MD5 check failed");
  }
  // Cut at every boundary and just inside each header and payload.
  cut("CutToNothing", Region::kPackageHeader, 0, 0, "Unable to read header bytes");
  cut("CutInPackageHeader", Region::kPackageHeader, 0, 1, "Unable to read header bytes");
  cut("CutBeforePackageHeaderEnd", Region::kPackageHeader, 0, 127, "Unable to read header bytes");
  for (int inner = 0; inner < kInnerFiles; ++inner) {
    const std::string at = std::to_string(inner);
    cut("CutAtInnerHeader" + at, Region::kInnerHeader, inner, 0, "Unable to read inner file header");
    cut("CutInInnerHeader" + at, Region::kInnerHeader, inner, 1, "Unable to read inner file header");
    cut("CutBeforeInnerHeader" + at + "End", Region::kInnerHeader, inner, 127, "Unable to read inner file header");
    cut("CutAtPayload" + at, Region::kPayload, inner, 0, "Unable to read bytes");
    cut("CutBeforePayload" + at + "End", Region::kPayload, inner, kLastByte, "Unable to read bytes");
  }
  cut("CutAtFirstChunkOfPayload1", Region::kPayload, 1, 1024, "Unable to read bytes");
  // A package fileSize that is no sum of leading payload sizes (re-signed,
  // so only the size is wrong): the reader runs past the last inner file.
  size("FileSizeOneMore", 1, false);
  size("FileSizeOneLess", -1, false);
  size("FileSizeZero", 0, true);
  size("FileSizeLargest", 0xffffffffLL, true);
  return cases;
}

class BadPackageTest : public ::testing::Test {
 protected:
  struct Base {
    std::string bytes;
    Layout layout;
    std::string why;
  };

  // A small valid package of five inner files.
  static const Base& TheBase() {
    static const Base base = [] {
      Base made;
      auto build = [](const std::string& dir, std::string& why) {
        std::vector<std::string> inner;
        for (int i = 0; i < kInnerFiles; ++i) {
          inner.push_back(dir + "/inner" + std::to_string(i));
          if (!WriteFile(inner.back(), Filler("inner" + std::to_string(i), kInnerSizes[i]))) {
            why = "cannot write " + inner.back();
            return false;
          }
        }
        return PackFiles(inner, dir + "/package", why);
      };
      const std::string dir = Prepared("bad-package", build, made.why);
      if (!dir.empty() && ReadFile(dir + "/package", made.bytes)) {
        made.layout = ReadLayout(made.bytes);
      }
      return made;
    }();
    return base;
  }

  void SetUp() override {
    ASSERT_EQ(TheBase().why, "");
    ASSERT_EQ(TheBase().layout.sizes.size(), static_cast<size_t>(kInnerFiles));
  }

  static std::string Mutated(const RejectCase& c) {
    const Base& base = TheBase();
    std::string bytes = base.bytes;
    if (c.kind == RejectCase::kFileSize) {
      return WithFileSize(bytes, static_cast<uint32_t>(c.absolute ? c.delta : base.layout.total + c.delta));
    }
    int64_t start = 0;
    int64_t length = kHeader;
    if (c.region == Region::kInnerHeader) {
      start = base.layout.headers[static_cast<size_t>(c.inner)];
    } else if (c.region == Region::kPayload) {
      start = base.layout.payloads[static_cast<size_t>(c.inner)];
      length = base.layout.sizes[static_cast<size_t>(c.inner)];
    }
    const int64_t offset = c.offset == kMiddle ? length / 2 : c.offset == kLastByte ? length - 1 : c.offset;
    const size_t at = static_cast<size_t>(start + offset);
    if (c.kind == RejectCase::kCut) {
      return bytes.substr(0, at);
    }
    bytes[at] = static_cast<char>(bytes[at] ^ c.mask);
    return bytes;
  }

  static std::string Inspect(const std::string& package, int& status) {
    const std::string log = package + ".inspect";
    status = RunHostProgram({BuiltBinary("fwpack"), "inspect", package}, log);
    std::string output;
    ReadFile(log, output);
    return output;
  }

  // What a run that must have passed over every candidate shows.
  static void ExpectNothingDone(const SandboxResult& result, const std::vector<std::string>& candidates) {
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(Logged(result, "fwpilot", kErr, kNotLocated)) << Text(Trail(result, "fwpilot"));
    for (const std::string& line : Trail(result, "fwpilot")) {
      EXPECT_EQ(line.find("Unable to parse file"), std::string::npos) << line;
    }
    EXPECT_TRUE(Trail(result, "treemend").empty());
    EXPECT_FALSE(HasTmpEntry(result, kTreemend));
    EXPECT_FALSE(HasTmpEntry(result, kDatabase));
    EXPECT_EQ(result.FindChange(kSqliteCopy), nullptr);
    // Only the start marker and the run record; the candidates stay where they were.
    EXPECT_EQ(UnstagedChanges(result, {kFwpilot}),
              (std::vector<std::string>{"d /etc", "d /var", "d /var/lib", "d /var/lib/fwpilot",
                                        "f " + std::string(kMarker), "f /var/lib/fwpilot/last-run.json"}));
    for (const std::string& candidate : candidates) {
      EXPECT_TRUE(HasTmpEntry(result, candidate)) << candidate << " was removed";
    }
    EXPECT_FALSE(result.feederRunning);
  }
};

// ---- the reader's reason for each ----

class RejectedPackage : public BadPackageTest, public ::testing::WithParamInterface<RejectCase> {};

// The reader's reason as inspect gives it: a reason about an inner file
// names it ("inner file 2 (validator): MD5 check failed"), the inner file of
// the case when the damage is in one.
std::string InspectReason(const RejectCase& c, const std::string& output) {
  const std::string& reason = c.message;
  if (reason != "Unable to read inner file header" && reason != "Unable to parse inner header" &&
      reason != "Unable to read bytes" && reason != "Header MD5 check failed") {
    return reason;
  }
  const std::string index = c.region == Region::kPackageHeader ? "[0-9]+" : std::to_string(c.inner);
  const std::regex line("fwpack inspect: (inner file " + index + "(?: \\([a-zA-Z ]+\\))?): ");
  std::smatch found;
  if (!std::regex_search(output, found, line)) {
    return "inner file " + index + ": " + reason;  // reported as missing
  }
  return found[1].str() + ": " + (reason == "Header MD5 check failed" ? std::string("MD5 check failed") : reason);
}

TEST_P(RejectedPackage, InspectGivesTheReadersReason) {
  const std::string package = std::string(FAULT_WORK_DIR) + "/bad-package/case-" + GetParam().name;
  ASSERT_TRUE(WriteFile(package, Mutated(GetParam())));
  int status = -1;
  const std::string output = Inspect(package, status);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("fwpack inspect: " + InspectReason(GetParam(), output) + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Result: invalid"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Reader, RejectedPackage, ::testing::ValuesIn(RejectCases()),
                         [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST_F(BadPackageTest, TheUnchangedPackageAndTrailingBytesInspectValid) {
  const std::string dir = std::string(FAULT_WORK_DIR) + "/bad-package/";
  for (const std::string& tail : {std::string(), std::string("trailing garbage\n") + Filler("tail", 3000)}) {
    ASSERT_TRUE(WriteFile(dir + "case-valid", TheBase().bytes + tail));
    int status = -1;
    const std::string output = Inspect(dir + "case-valid", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(
        output.find("Result: valid, 5 inner files, package ends at byte " + std::to_string(TheBase().bytes.size())),
        std::string::npos)
        << output;
  }
}

// ---- on the device ----

// Every rejected package at once, in both folders the locator searches,
// with an empty file, a folder and a FIFO: none is taken, none blocks.
TEST_F(BadPackageTest, DriverPassesOverEveryInvalidCandidate) {
  DeviceSandbox sandbox;
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  std::vector<std::string> candidates;
  for (const RejectCase& c : RejectCases()) {
    for (const char* folder : {"/tmp/ramdisk/", "/tmp/"}) {
      // Names in the purge's current window, so that /tmp/ keeps them too.
      candidates.push_back(std::string(folder) + kUploadName + "-" + c.name);
      sandbox.PutFile(candidates.back(), Mutated(c));
    }
  }
  RunOptions options;
  options.fakeTime = kUploadTime;
  options.beforeScript =
      "mkfifo /tmp/ramdisk/ud1700000123-fifo /tmp/ud1700000123-fifo\n"
      "mkdir /tmp/ramdisk/ud1700000123-folder /tmp/ud1700000123-folder\n"
      ": > /tmp/ramdisk/ud1700000123-empty; : > /tmp/ud1700000123-empty\n";
  for (const char* name : {"ud1700000123-fifo", "ud1700000123-folder", "ud1700000123-empty"}) {
    candidates.push_back(std::string("/tmp/ramdisk/") + name);
    candidates.push_back(std::string("/tmp/") + name);
  }
  options.timeoutMs = 60000;
  ExpectNothingDone(sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options), candidates);
}

// One candidate of each kind alone in /tmp/ramdisk/.
struct AloneCase {
  const char* name;
  const char* reject;        // a RejectCase by name, or nullptr
  const char* beforeScript;  // makes the candidate otherwise
};

const AloneCase kAloneCases[] = {
    {"CorruptPackageHeader", "PackageHeaderFileSize", nullptr},
    {"CorruptInnerHeader", "InnerHeader2WordA", nullptr},
    {"CorruptPayload", "Payload4Middle", nullptr},
    {"CutInPayload", "CutBeforePayload3End", nullptr},
    {"WrongFileSize", "FileSizeOneMore", nullptr},
    {"EmptyFile", nullptr, ": > /tmp/ramdisk/ud1700000123"},
    {"Folder", nullptr, "mkdir /tmp/ramdisk/ud1700000123 && echo x > /tmp/ramdisk/ud1700000123/x"},
    {"Fifo", nullptr, "mkfifo /tmp/ramdisk/ud1700000123"},
};

void PrintTo(const AloneCase& c, std::ostream* os) { *os << c.name; }

class AloneOnTheDevice : public BadPackageTest, public ::testing::WithParamInterface<AloneCase> {};

TEST_P(AloneOnTheDevice, IsNotLocatedAndNothingIsExtracted) {
  const AloneCase& alone = GetParam();
  DeviceSandbox sandbox;
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  RunOptions options;
  options.fakeTime = kUploadTime;
  if (alone.reject != nullptr) {
    bool found = false;
    for (const RejectCase& c : RejectCases()) {
      if (c.name == alone.reject) {
        sandbox.PutFile(kUpload, Mutated(c));
        found = true;
      }
    }
    ASSERT_TRUE(found) << alone.reject;
  } else {
    options.beforeScript = alone.beforeScript;
  }
  ExpectNothingDone(sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options), {kUpload});
}

INSTANTIATE_TEST_SUITE_P(Driver, AloneOnTheDevice, ::testing::ValuesIn(kAloneCases),
                         [](const ::testing::TestParamInfo<AloneCase>& info) { return info.param.name; });

// ---- a package of 4 GiB ----

// A package whose offsets wrap at 2^32: inner file 0 has a payload of
// 2^32 - 256 bytes (a hole but for a script at its bytes 128 to 255), so
// inner files 1 to 4, of 128 bytes each, lie beyond 4 GiB; the file is
// 4 GiB + 1 KiB long and its header's fileSize is (2^32 + 256) mod 2^32.
// Every digest is right, so a reader whose offsets wrap accepts it, and
// then extracts inner file 2 from offset 384, that is the script, which was
// never verified as inner file 2. Only the first 512 bytes ("head") and the
// last 1024 ("tail") are stored; the device makes the rest as a hole.
constexpr uint64_t kFourGibibytes = uint64_t{1} << 32;
constexpr uint32_t kHugePayload = 0xFFFFFF00u;
constexpr char kPlantedScript[] = "#!/bin/sh\necho planted > /etc/pwned\nexit 0\n";

// MD5 of header bytes 0..111, then the huge payload: zeros with the script
// padded to 128 bytes at offset 128.
std::string HugePayloadDigest(const std::string& header, const std::string& script) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx.get(), header.data(), 112);
  const std::string zeros(size_t{1} << 20, '\0');
  EVP_DigestUpdate(ctx.get(), zeros.data(), 128);
  EVP_DigestUpdate(ctx.get(), script.data(), script.size());
  uint64_t left = kHugePayload - 256;
  while (left > 0) {
    const size_t chunk = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
    EVP_DigestUpdate(ctx.get(), zeros.data(), chunk);
    left -= chunk;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool WriteHugePackageParts(const std::string& dir, std::string& why) {
  std::string script = kPlantedScript;
  script.resize(128, '\n');
  std::string header(kHeader, '\0');
  header.replace(0, 6, "\x55\xDE\xAD\xBE\xEF\x55");
  PutWord(header, 88, static_cast<uint32_t>((uint64_t{kHugePayload} + uint64_t{4} * 128) % kFourGibibytes));
  header.replace(112, 16, ReferenceMd5(header.substr(0, 112)));

  std::string inner0 = InnerHeader(kHugePayload);
  inner0.replace(112, 16, HugePayloadDigest(inner0, script));
  const std::string head = header + inner0 + std::string(128, '\0') + script;

  std::string tail;
  for (int i = 1; i <= 4; ++i) {
    const std::string payload = Filler("beyond 4 GiB " + std::to_string(i), 128);
    std::string inner = InnerHeader(128);
    inner.replace(112, 16, ReferenceMd5(inner.substr(0, 112) + payload));
    tail += inner + payload;
  }
  if (!WriteFile(dir + "/head", head) || !WriteFile(dir + "/tail", tail)) {
    why = "cannot write the parts of the 4 GiB package in " + dir;
    return false;
  }
  return true;
}

// Shell text that makes the sparse package at path from head and tail.
std::string HugePackageScript(const std::string& head, const std::string& tail, const std::string& path) {
  return "cp '" + head + "' '" + path + "' && truncate -s " + std::to_string(kFourGibibytes) + " '" + path +
         "' && cat '" + tail + "' >> '" + path + "'\n";
}

TEST_F(BadPackageTest, APackageOfFourGibibytesIsRefusedAtOpen) {
  std::string why;
  const std::string dir = Prepared("four-gib", WriteHugePackageParts, why);
  ASSERT_EQ(why, "");

  // The reader's own reason, on the host.
  const std::string hostPackage = dir + "/ud-sparse";
  const ProgramRun made =
      RunProgram({"/bin/sh", "-c", HugePackageScript(dir + "/head", dir + "/tail", hostPackage)}, dir);
  ASSERT_EQ(made.status, 0) << made.err;
  int status = -1;
  const std::string output = Inspect(hostPackage, status);
  ::unlink(hostPackage.c_str());
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("fwpack inspect: Couldn't open file " + hostPackage +
                        ": error: Value too large for defined data type\n"),
            std::string::npos)
      << output;

  // On the device the locator passes over it: nothing is extracted or run.
  DeviceSandbox sandbox;
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutHostFile("/tmp/ramdisk/head", dir + "/head", 0644);
  sandbox.PutHostFile("/tmp/ramdisk/tail", dir + "/tail", 0644);
  RunOptions options;
  options.fakeTime = kUploadTime;
  options.beforeScript =
      HugePackageScript("/tmp/ramdisk/head", "/tmp/ramdisk/tail", kUpload) + "rm /tmp/ramdisk/head /tmp/ramdisk/tail\n";
  options.afterScript = "stat -c 'size %s' " + std::string(kUpload) + "\n";
  options.timeoutMs = 600000;  // a reader that accepts it reads 4 GiB twice
  const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  ExpectNothingDone(result, {kUpload});
  EXPECT_EQ(result.FindChange("/etc/pwned"), nullptr) << "the unverified script ran as the validator";
  EXPECT_NE(result.afterOutput.find("size " + std::to_string(kFourGibibytes + 1024)), std::string::npos)
      << result.afterOutput;
}

// ---- valid packages that look odd: the real upgrade of the small scene ----

struct OddCase {
  const char* name;
  enum { kTrailingBytes, kFourInnerFiles, kTwoInnerFiles, kEmptyDatabase } kind;
};

const OddCase kOddCases[] = {
    {"TrailingBytesStillUpgrade", OddCase::kTrailingBytes},
    {"FileSizeOfFourInnerFilesStopsAtTheDatabase", OddCase::kFourInnerFiles},
    {"FileSizeOfTwoInnerFilesExtractsNothing", OddCase::kTwoInnerFiles},
    // The payload sizes add up to fileSize before the empty last inner file,
    // so to the reader the package ends before it.
    {"EmptyDatabaseIsNoInnerFile", OddCase::kEmptyDatabase},
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class OddButValidPackage : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddButValidPackage, RunsAsTheReaderSeesIt) {
  const SmallScene& scene = TheSmallScene();
  ASSERT_EQ(scene.why, "");
  std::string package;
  ASSERT_TRUE(ReadFile(scene.package, package));
  const Layout layout = ReadLayout(package);
  ASSERT_EQ(layout.sizes.size(), 5u);
  switch (GetParam().kind) {
    case OddCase::kTrailingBytes:
      package += Filler("garbage", 5000);
      break;
    case OddCase::kFourInnerFiles:
      package = WithFileSize(package, layout.total - layout.sizes[4]);
      break;
    case OddCase::kTwoInnerFiles:
      package = WithFileSize(package, layout.sizes[0] + layout.sizes[1]);
      break;
    case OddCase::kEmptyDatabase:
      // fwpack refuses to write this package, so it is made here: inner
      // files 0 to 3 as built, then a valid header of an empty inner file 4.
      package = WithFileSize(package.substr(0, layout.payloads[3] + layout.sizes[3]) + EmptyInnerFile(),
                             layout.total - layout.sizes[4]);
      break;
  }
  DeviceSandbox sandbox;
  StageTree(sandbox, scene.device);
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutFile(kUpload, package);
  RunOptions options;
  // The independent check only where the database is extracted (its sqlite3
  // would make an empty one otherwise).
  const bool extracted = GetParam().kind == OddCase::kTrailingBytes;
  options.afterScript = ObserveScript(ListedPaths(scene.before, scene.after), ListedFolders(scene.before, scene.after),
                                      extracted ? kDatabase : "") +
                        "stat -c 'mode %a %n' /tmp/treemend /tmp/filesystem.db " + kSqliteCopy + " 2>/dev/null\n";
  const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  const Observation seen = ParseObservation(result.afterOutput);
  EXPECT_EQ(result.exitStatus, 1);
  if (GetParam().kind == OddCase::kTrailingBytes) {
    EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system")) << Text(Trail(result, "treemend"));
    EXPECT_EQ(result.FindChange(kMarker), nullptr);
    EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << seen.verdict << "\n" << Text(seen.mismatches);
    EXPECT_FALSE(HasTmpEntry(result, kUpload)) << "the package is deleted after the extraction";
    // Exact modes: the validator is run and the database read by root only.
    for (const char* line :
         {"mode 700 /tmp/treemend", "mode 600 /tmp/filesystem.db", "mode 755 /usr/lib/libsqlite3.so.0.8.6"}) {
      EXPECT_NE(result.afterOutput.find(line), std::string::npos) << line << "\n" << result.afterOutput;
    }
    return;
  }
  // Extraction stops at the first inner file the package does not have.
  EXPECT_TRUE(Logged(result, "fwpilot", kDebug, "Unable to extract files: Invalid offset"))
      << Text(Trail(result, "fwpilot"));
  EXPECT_TRUE(Logged(result, "fwpilot", kErr, std::string(kExtractionStopped) + "Invalid offset"))
      << Text(Trail(result, "fwpilot"));
  EXPECT_FALSE(Logged(result, "fwpilot", kDebug, "Successfully upgraded firmware"));
  EXPECT_TRUE(Trail(result, "treemend").empty()) << "the validator must not run";
  EXPECT_NE(result.FindChange(kMarker), nullptr);
  EXPECT_TRUE(HasTmpEntry(result, kUpload)) << "the package stays after a failed extraction";
  EXPECT_FALSE(HasTmpEntry(result, kDatabase));
  const bool fourFiles = GetParam().kind != OddCase::kTwoInnerFiles;
  EXPECT_EQ(HasTmpEntry(result, kTreemend), fourFiles);
  EXPECT_EQ(result.FindChange(kSqliteCopy) != nullptr, fourFiles);
  for (const auto& [path, entry] : seen.entries) {
    auto old = scene.before.find(path);
    EXPECT_EQ(Describe(entry), old == scene.before.end() ? "missing" : Describe(old->second)) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, OddButValidPackage, ::testing::ValuesIn(kOddCases),
                         [](const ::testing::TestParamInfo<OddCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test::fault
