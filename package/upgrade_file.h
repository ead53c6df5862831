#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package/inner_file_information.h"
#include "package/upgrade_file_information.h"

namespace norv::upgradeFile {

// Reads an upgrade package: verifies the package header and every inner
// file's digest in one streaming pass, then copies verified payloads out.
// No file is held open between calls.
class UpgradeFile {
 public:
  UpgradeFile() = default;
  explicit UpgradeFile(const std::string& path) : filePath(path) {}

  // A non-empty path replaces the stored one. True iff the whole package is
  // valid. Progress lines go to standard output.
  [[nodiscard]] bool ParseFile(const std::string& path);
  [[nodiscard]] bool ParseFile() { return ParseFile(std::string()); }

  // Copies the payload of verified inner file `index` to outputPath,
  // replacing it atomically: on failure outputPath is left as it was.
  [[nodiscard]] bool ExtractFile(uint32_t index, const std::string& outputPath);

  [[nodiscard]] bool Valid() const { return valid; }
  [[nodiscard]] const std::string& ErrorMessage() const { return errorMessage; }

  // Read-only views for tools and tests.
  [[nodiscard]] const std::vector<uint32_t>& PayloadOffsets() const { return payloadOffsets; }
  [[nodiscard]] const std::vector<std::unique_ptr<InnerFile>>& InnerFiles() const { return innerFiles; }
  [[nodiscard]] const UpgradeFileInformation& Header() const { return header; }

 private:
  std::string filePath;
  UpgradeFileInformation header;
  std::vector<uint32_t> payloadOffsets;
  std::vector<std::unique_ptr<InnerFile>> innerFiles;
  bool valid = false;
  std::string errorMessage;
};

}  // namespace norv::upgradeFile
