// Arbitrary bytes as a package file: parse them with the real reader, compare
// every outcome with a small independent reading of the layout, then extract
// every inner file the reader verified, and one index past the end.
//
// Each input runs twice: as given, and with every digest recomputed over the
// layout, so that the fuzzer reaches the inner-file walk and the extraction
// and does not stop at the package header's digest.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/digest_context.h"
#include "fuzz/fuzz_support.h"
#include "package/upgrade_file.h"

namespace {

using norv::fuzz::ReadBe32;

constexpr size_t kHeaderSize = 128;
constexpr size_t kDigestOffset = 112;
constexpr uint8_t kPackageIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr uint8_t kInnerIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};

// Hashes the two ranges as one message, so that a caller can leave out the 16 digest bytes stored
// between an inner header and its payload. second may be null when secondSize is 0.
void Md5Of(const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize, uint8_t digest[16]) {
  const norv::format::DigestContext context(EVP_MD_CTX_new());
  FUZZ_CHECK(context != nullptr);
  unsigned int length = 0;
  FUZZ_CHECK(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1);
  FUZZ_CHECK(EVP_DigestUpdate(context.get(), first, firstSize) == 1);
  if (secondSize > 0) {
    FUZZ_CHECK(EVP_DigestUpdate(context.get(), second, secondSize) == 1);
  }
  FUZZ_CHECK(EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 16);
}

// What the package format says about these bytes.
struct Expected {
  bool valid = false;
  std::string error;
  // offsets and sizes run in parallel, with one entry for each inner file that passed its digest
  // check, kept even when a later one fails.
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> sizes;
};

Expected ReadLayout(const uint8_t* data, size_t size) {
  Expected result;
  if (size < kHeaderSize) {
    result.error = "Unable to read header bytes";
    return result;
  }
  uint8_t digest[16];
  Md5Of(data, kDigestOffset, nullptr, 0, digest);
  if (std::memcmp(data, kPackageIdentity, sizeof kPackageIdentity) != 0 ||
      std::memcmp(digest, data + kDigestOffset, 16) != 0) {
    result.error = "Unable to parse header";
    return result;
  }
  const uint32_t fileSize = ReadBe32(data + 88);
  uint32_t total = kHeaderSize;
  uint32_t headerBytes = kHeaderSize;
  for (;;) {
    // total never passes size, because the two length checks bound each step, so this subtraction
    // cannot wrap.
    if (size - total < kHeaderSize) {
      result.error = "Unable to read inner file header";
      return result;
    }
    const uint8_t* header = data + total;
    if (std::memcmp(header, kInnerIdentity, sizeof kInnerIdentity) != 0) {
      result.error = "Unable to parse inner header";
      return result;
    }
    const uint32_t payloadSize = ReadBe32(header + 12);
    // Comparing with what is left avoids adding payloadSize, which may be as large as 0xFFFFFFFF
    // and would wrap a 32-bit sum.
    if (size - total - kHeaderSize < payloadSize) {
      result.error = "Unable to read bytes";
      return result;
    }
    Md5Of(header, kDigestOffset, header + kHeaderSize, payloadSize, digest);
    if (std::memcmp(digest, header + kDigestOffset, 16) != 0) {
      result.error = "Header MD5 check failed";
      return result;
    }
    result.offsets.push_back(total + static_cast<uint32_t>(kHeaderSize));
    result.sizes.push_back(payloadSize);
    total += static_cast<uint32_t>(kHeaderSize) + payloadSize;
    headerBytes += static_cast<uint32_t>(kHeaderSize);
    // The walk ends once the payloads seen add up to fileSize. With payloads of 10 and 20 and
    // fileSize 30, the first file gives 256 + 30 = 286 against a total of 266, the second 384 + 30
    // = 414 against 414. The test comes after a file is read, so even a fileSize of 0 needs one
    // inner file, and bytes after the match are ignored.
    if (static_cast<uint32_t>(headerBytes + fileSize) == total) {
      result.valid = true;
      return result;
    }
  }
}

// Rewrites the package digest and the digest of every complete inner file
// that the layout walk reaches.
void FixDigests(std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderSize) {
    return;
  }
  // This digest covers bytes 0 to 111 only, so rewriting the inner digests afterwards cannot make
  // it stale.
  Md5Of(bytes.data(), kDigestOffset, nullptr, 0, bytes.data() + kDigestOffset);
  size_t offset = kHeaderSize;
  // Neither the inner identity nor the package's declared size is looked at, so the walk may go on
  // past the point where ReadLayout stops.
  while (bytes.size() - offset >= kHeaderSize) {
    uint8_t* header = bytes.data() + offset;
    const uint32_t payloadSize = ReadBe32(header + 12);
    if (bytes.size() - offset - kHeaderSize < payloadSize) {
      return;
    }
    Md5Of(header, kDigestOffset, header + kHeaderSize, payloadSize, header + kDigestOffset);
    offset += kHeaderSize + payloadSize;
  }
}

// dir must be empty on entry, because the listing at the end accepts just the two files written
// here; it is empty again on return.
void CheckPackage(const std::string& dir, const uint8_t* data, size_t size) {
  const std::string packagePath = dir + "/package";
  const std::string outputPath = dir + "/out";
  norv::fuzz::WriteWholeFile(packagePath, data, size);

  norv::upgradeFile::UpgradeFile reader;
  const bool parsed = reader.ParseFile(packagePath);
  const Expected expected = ReadLayout(data, size);

  const std::vector<uint32_t>& offsets = reader.PayloadOffsets();
  const auto& innerFiles = reader.InnerFiles();
  FUZZ_CHECK(parsed == reader.Valid());
  FUZZ_CHECK(parsed == expected.valid);
  FUZZ_CHECK(offsets.size() == innerFiles.size());
  // Compared for failed parses too: the reader must keep the inner files it verified before the
  // failure.
  FUZZ_CHECK(offsets == expected.offsets);
  if (!parsed) {
    FUZZ_CHECK_MSG(reader.ErrorMessage() == expected.error,
                   "reader said \"" + reader.ErrorMessage() + "\", layout says \"" + expected.error + "\"");
  }
  uint64_t payloadTotal = 0;
  for (size_t i = 0; i < innerFiles.size(); ++i) {
    FUZZ_CHECK(innerFiles[i] != nullptr);
    FUZZ_CHECK(innerFiles[i]->FileSize() == expected.sizes[i]);
    // Widened to 64 bits so that an offset plus a large size cannot wrap and pass.
    FUZZ_CHECK(static_cast<uint64_t>(offsets[i]) + innerFiles[i]->FileSize() <= size);
    payloadTotal += innerFiles[i]->FileSize();
  }
  FUZZ_CHECK(payloadTotal <= size);
  if (parsed) {
    FUZZ_CHECK(!offsets.empty());
    FUZZ_CHECK(payloadTotal == reader.Header().FileSize());
  }

  // A second parse on the same object describes the same package.
  norv::upgradeFile::UpgradeFile again(packagePath);
  FUZZ_CHECK(again.ParseFile() == parsed);
  FUZZ_CHECK(again.PayloadOffsets() == offsets);
  // Entries left over from the first parse would make this list longer than expected.
  FUZZ_CHECK(reader.ParseFile() == parsed);
  FUZZ_CHECK(reader.PayloadOffsets() == expected.offsets);

  // An older, longer file at the output path must be replaced as a whole.
  const std::string stale(333, 'S');
  norv::fuzz::WriteWholeFile(outputPath, stale.data(), stale.size());
  std::string lastOutput = stale;
  // A umask of 027, for example, makes this 0750.
  const mode_t expectedMode = 0755 & ~norv::fuzz::CurrentUmask();
  // Runs after a failed parse as well, since files verified before the failure must still extract.
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    FUZZ_CHECK_MSG(reader.ExtractFile(i, outputPath), reader.ErrorMessage());
    std::string content;
    FUZZ_CHECK(norv::fuzz::ReadWholeFile(outputPath, content));
    FUZZ_CHECK(content.size() == innerFiles[i]->FileSize());
    FUZZ_CHECK(std::memcmp(content.data(), data + offsets[i], content.size()) == 0);
    struct stat st {};
    FUZZ_CHECK(::lstat(outputPath.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    FUZZ_CHECK((st.st_mode & 07777) == expectedMode);
    lastOutput = content;
  }
  // The first index past the end, which is 0 when nothing was verified, and the largest possible
  // one.
  const uint32_t pastEnd[] = {static_cast<uint32_t>(offsets.size()), UINT32_MAX};
  for (uint32_t index : pastEnd) {
    FUZZ_CHECK(!reader.ExtractFile(index, outputPath));
    FUZZ_CHECK(reader.ErrorMessage() == "Invalid offset");
  }
  std::string content;
  // A refused extraction must leave the previous output alone; that is the stale text when no
  // inner file was extracted.
  FUZZ_CHECK(norv::fuzz::ReadWholeFile(outputPath, content) && content == lastOutput);

  // No temporary file of the extraction stays behind.
  const std::vector<std::string> expectedNames = {"out", "package"};
  FUZZ_CHECK(norv::fuzz::ListDirectory(dir) == expectedNames);
  norv::fuzz::ClearDirectory(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = norv::fuzz::MakeScratchDir();
  CheckPackage(dir, data, size);
  if (size >= kHeaderSize) {
    std::vector<uint8_t> fixed(data, data + size);
    FixDigests(fixed);
    // An input whose digests were already right would only repeat the first run.
    if (std::memcmp(fixed.data(), data, size) != 0) {
      CheckPackage(dir, fixed.data(), fixed.size());
    }
  }
  return 0;
}
