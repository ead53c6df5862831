#pragma once

#include <cstdint>
#include <string>

namespace norv::upgradeFile {

// The parsed 128-byte package header.
class UpgradeFileInformation {
 public:
  UpgradeFileInformation() = default;

  // Checks size and identity bytes, stores the fields, then verifies the MD5
  // of bytes 0..111 against bytes 112..127. On failure errorMessage says why.
  [[nodiscard]] bool ParseHeader(const uint8_t* data, uint32_t length);

  // An accessor of the record like FileSize, though the size is fixed.
  [[nodiscard]] uint32_t HeaderSize() const { return 128; }  // NOLINT(readability-convert-member-functions-to-static)
  [[nodiscard]] uint32_t FileSize() const { return fileSize; }

 private:
  friend class UpgradeFileInformationTestPeer;
  friend class HeaderFields;

  bool headerValid = false;
  uint16_t halfWord = 0;
  std::string textA;
  std::string textB;
  std::string textC;
  uint32_t wordA = 0;
  std::string textD;
  std::string textE;
  uint32_t wordB = 0;
  uint32_t fileSize = 0;
  uint8_t md5Hash[16] = {};
  std::string errorMessage;
};

}  // namespace norv::upgradeFile
