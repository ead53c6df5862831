#pragma once

#include <cstdint>
#include <string>

namespace norv::upgradeFile {

// The parsed 128-byte inner-file header. Its digest covers the payload too,
// so the package reader verifies it, not this class.
class InnerFileInformation {
 public:
  InnerFileInformation() = default;

  [[nodiscard]] bool ParseHeader(const uint8_t* data, uint32_t length);

  // True iff length >= 16 and the first 16 bytes equal the stored digest.
  [[nodiscard]] bool ValidateMD5Hash(const uint8_t* digest, uint32_t length) const;

  // True iff length >= 128 and the first 128 bytes are exactly the header
  // last parsed: a header read again later is the one that was verified.
  [[nodiscard]] bool SameHeader(const uint8_t* data, uint32_t length) const;

  [[nodiscard]] uint32_t FileSize() const { return fileSize; }

 private:
  friend class InnerFileInformationTestPeer;
  friend class HeaderFields;

  uint32_t innerWordA = 0;
  uint32_t innerWordB = 0;
  uint32_t fileSize = 0;
  std::string innerText;
  uint8_t md5Hash[16] = {};
  uint8_t headerBytes[128] = {};
  std::string errorMessage;
};

// One inner file of a package.
class InnerFile {
 public:
  InnerFile() = default;

  [[nodiscard]] bool ParseHeader(const uint8_t* data, uint32_t length) { return information.ParseHeader(data, length); }
  [[nodiscard]] bool ValidateMD5Hash(const uint8_t* digest, uint32_t length) const {
    return information.ValidateMD5Hash(digest, length);
  }
  [[nodiscard]] bool SameHeader(const uint8_t* data, uint32_t length) const {
    return information.SameHeader(data, length);
  }
  [[nodiscard]] uint32_t FileSize() const { return information.FileSize(); }

 private:
  friend class HeaderFields;

  InnerFileInformation information;
  std::string auxText;
};

}  // namespace norv::upgradeFile
