#pragma once

#include <cstdint>
#include <string>

#include "package/inner_file_information.h"
#include "package/upgrade_file_information.h"

namespace norv::upgradeFile {

// The header fields as parsed, including those the reader stores but never
// acts on. For display by the host tool; the driver has no use for them.
struct PackageHeaderFields {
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
};

struct InnerHeaderFields {
  uint32_t innerWordA = 0;
  uint32_t innerWordB = 0;
  uint32_t fileSize = 0;
  std::string innerText;
  uint8_t md5Hash[16] = {};
};

class HeaderFields {
 public:
  [[nodiscard]] static PackageHeaderFields Of(const UpgradeFileInformation& header);
  [[nodiscard]] static InnerHeaderFields Of(const InnerFile& innerFile);
};

}  // namespace norv::upgradeFile
