// Both header parsers on arbitrary buffers and lengths.
//
// Input: a 16-bit big-endian length L, then the buffer, then a digest
// candidate. The parsers get exactly min(L, bytes left) bytes in an
// allocation of that size, so any read past the given length is caught;
// lengths below 128 must fail. ValidateMD5Hash gets the trailing bytes, again
// in an allocation of exactly their size.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "package/inner_file_information.h"
#include "package/upgrade_file_information.h"

namespace {

using norv::fuzz::ReadBe32;
using norv::upgradeFile::InnerFile;
using norv::upgradeFile::InnerFileInformation;
using norv::upgradeFile::UpgradeFileInformation;

constexpr size_t kHeaderSize = 128;
constexpr size_t kDigestOffset = 112;
constexpr uint8_t kPackageIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr uint8_t kInnerIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr uint32_t kEarlierPackageSize = 0x01020304;
constexpr uint32_t kEarlierPayloadSize = 0x0A0B0C0D;

void Md5Of(const uint8_t* data, size_t size, uint8_t digest[16]) {
  unsigned int length = 0;
  FUZZ_CHECK(EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) == 1 && length == 16);
}

// A valid header of either kind, parsed first so that a failing parse can be
// checked for leaving the earlier fields alone.
std::vector<uint8_t> ValidPackageHeader() {
  std::vector<uint8_t> header(kHeaderSize, 0);
  std::memcpy(header.data(), kPackageIdentity, sizeof kPackageIdentity);
  header[88] = 0x01;
  header[89] = 0x02;
  header[90] = 0x03;
  header[91] = 0x04;
  Md5Of(header.data(), kDigestOffset, header.data() + kDigestOffset);
  return header;
}

std::vector<uint8_t> ValidInnerHeader() {
  std::vector<uint8_t> header(kHeaderSize, 0x5A);
  std::memcpy(header.data(), kInnerIdentity, sizeof kInnerIdentity);
  header[12] = 0x0A;
  header[13] = 0x0B;
  header[14] = 0x0C;
  header[15] = 0x0D;
  return header;
}

void CheckPackageHeader(const std::vector<uint8_t>& buffer) {
  static const std::vector<uint8_t> earlier = ValidPackageHeader();
  UpgradeFileInformation information;
  FUZZ_CHECK(information.ParseHeader(earlier.data(), static_cast<uint32_t>(earlier.size())));
  FUZZ_CHECK(information.FileSize() == kEarlierPackageSize);

  const bool parsed = information.ParseHeader(buffer.data(), static_cast<uint32_t>(buffer.size()));
  const bool identity =
      buffer.size() >= kHeaderSize && std::memcmp(buffer.data(), kPackageIdentity, sizeof kPackageIdentity) == 0;
  bool digestMatches = false;
  if (identity) {
    uint8_t digest[16];
    Md5Of(buffer.data(), kDigestOffset, digest);
    digestMatches = std::memcmp(digest, buffer.data() + kDigestOffset, 16) == 0;
  }
  FUZZ_CHECK(parsed == (identity && digestMatches));
  FUZZ_CHECK(information.HeaderSize() == kHeaderSize);
  // The fields are taken before the digest check, and only then.
  FUZZ_CHECK(information.FileSize() == (identity ? ReadBe32(buffer.data() + 88) : kEarlierPackageSize));
}

void CheckInnerHeader(const std::vector<uint8_t>& buffer, const std::vector<uint8_t>& digest) {
  static const std::vector<uint8_t> earlier = ValidInnerHeader();
  InnerFile innerFile;
  InnerFileInformation information;
  FUZZ_CHECK(innerFile.ParseHeader(earlier.data(), static_cast<uint32_t>(earlier.size())));
  FUZZ_CHECK(information.ParseHeader(earlier.data(), static_cast<uint32_t>(earlier.size())));

  const bool identity =
      buffer.size() >= kHeaderSize && std::memcmp(buffer.data(), kInnerIdentity, sizeof kInnerIdentity) == 0;
  FUZZ_CHECK(innerFile.ParseHeader(buffer.data(), static_cast<uint32_t>(buffer.size())) == identity);
  FUZZ_CHECK(information.ParseHeader(buffer.data(), static_cast<uint32_t>(buffer.size())) == identity);

  const std::vector<uint8_t>& source = identity ? buffer : earlier;
  const uint32_t fileSize = identity ? ReadBe32(buffer.data() + 12) : kEarlierPayloadSize;
  FUZZ_CHECK(innerFile.FileSize() == fileSize);
  FUZZ_CHECK(information.FileSize() == fileSize);

  // The stored digest is bytes 112..127 of the last header that parsed.
  const uint8_t* stored = source.data() + kDigestOffset;
  std::vector<uint8_t> exact(stored, stored + 16);
  FUZZ_CHECK(innerFile.ValidateMD5Hash(exact.data(), 16));
  FUZZ_CHECK(!innerFile.ValidateMD5Hash(exact.data(), 15));
  const bool digestMatches = digest.size() >= 16 && std::memcmp(digest.data(), stored, 16) == 0;
  FUZZ_CHECK(innerFile.ValidateMD5Hash(digest.data(), static_cast<uint32_t>(digest.size())) == digestMatches);
  FUZZ_CHECK(information.ValidateMD5Hash(digest.data(), static_cast<uint32_t>(digest.size())) == digestMatches);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  size_t length = (static_cast<size_t>(data[0]) << 8) | data[1];
  const uint8_t* rest = data + 2;
  size_t restSize = size - 2;
  if (length > restSize) {
    length = restSize;
  }
  const std::vector<uint8_t> buffer(rest, rest + length);
  const std::vector<uint8_t> digest(rest + length, rest + restSize);

  CheckPackageHeader(buffer);
  CheckInnerHeader(buffer, digest);

  // The same bytes with a correct package digest reach the success path.
  if (buffer.size() >= kHeaderSize) {
    std::vector<uint8_t> fixed = buffer;
    Md5Of(fixed.data(), kDigestOffset, fixed.data() + kDigestOffset);
    CheckPackageHeader(fixed);
  }
  return 0;
}
