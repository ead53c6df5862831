/*
 * Checks and decodes a 128-byte inner-file header, then answers later comparisons from what it
 * kept. ParseHeader stores the digest and the raw bytes; the two comparison methods read only
 * those, so it must succeed first.
 */
#include "package/inner_file_information.h"

#include <cstring>

#include "package/header_layout.h"

namespace norv::upgradeFile {

bool InnerFileInformation::ParseHeader(const uint8_t* data, uint32_t length) {
  using namespace layout;
  // Must come first: the reads below reach up to byte 127.
  if (length < kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(data, kInnerIdentity, sizeof kInnerIdentity) != 0) {
    errorMessage = "Internal file header identity failed";
    return false;
  }
  innerWordA = ReadBigEndian32(data + kInnerWordA);
  innerWordB = ReadBigEndian32(data + kInnerWordB);
  fileSize = ReadBigEndian32(data + kInnerFileSize);
  // Keeps all 32 bytes, so NUL padding stays in the string.
  innerText = std::string(reinterpret_cast<const char*>(data) + kInnerText, 32);
  std::memcpy(md5Hash, data + kDigestOffset, kDigestSize);
  std::memcpy(headerBytes, data, kHeaderSize);
  return true;
}

bool InnerFileInformation::ValidateMD5Hash(const uint8_t* digest, uint32_t length) const {
  return length >= sizeof md5Hash && std::memcmp(digest, md5Hash, sizeof md5Hash) == 0;
}

bool InnerFileInformation::SameHeader(const uint8_t* data, uint32_t length) const {
  return length >= sizeof headerBytes && std::memcmp(data, headerBytes, sizeof headerBytes) == 0;
}

}  // namespace norv::upgradeFile
