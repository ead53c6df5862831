/*
 * Checks a raw package header and unpacks it into the record's fields. The size and identity
 * checks come first, so no parsed field changes for a buffer that is not a package; the digest
 * check comes last.
 */
#include "package/upgrade_file_information.h"

#include <cstring>

#include "package/header_layout.h"
#include "package/md5.h"

namespace norv::upgradeFile {

namespace {

std::string Text(const uint8_t* data, size_t offset, size_t width) {
  // The explicit width keeps zero bytes in the string: a 32-byte field gives 32 characters even
  // when its text is shorter.
  return std::string(reinterpret_cast<const char*>(data) + offset, width);
}

}  // namespace

bool UpgradeFileInformation::ParseHeader(const uint8_t* data, uint32_t length) {
  using namespace layout;
  if (length < kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(data, kPackageIdentity, sizeof kPackageIdentity) != 0) {
    errorMessage = "Header identity failed";
    return false;
  }

  // The fields are taken before the digest check, so a header that fails it
  // can still be looked at.
  halfWord = ReadBigEndian16(data + kPackageHalfWord);
  textA = Text(data, kPackageTextA, 32);
  textB = Text(data, kPackageTextB, 16);
  textC = Text(data, kPackageTextC, 8);
  wordA = ReadBigEndian32(data + kPackageWordA);
  textD = Text(data, kPackageTextD, 8);
  textE = Text(data, kPackageTextE, 8);
  wordB = ReadBigEndian32(data + kPackageWordB);
  fileSize = ReadBigEndian32(data + kPackageFileSize);
  std::memcpy(md5Hash, data + kDigestOffset, kDigestSize);

  Md5State state{};
  uint8_t digest[16];
  md5_init(&state);
  // The input ends where the stored digest begins, at byte 112, since a digest cannot cover
  // itself.
  md5_append(&state, data, kDigestOffset);
  md5_finish(&state, digest);
  if (std::memcmp(digest, md5Hash, kDigestSize) != 0) {
    errorMessage = "Header MD5 check failed";
    return false;
  }
  headerValid = true;
  return true;
}

}  // namespace norv::upgradeFile
