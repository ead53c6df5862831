#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/replacement.h"
#include "package/inner_file_information.h"
#include "package/upgrade_file_information.h"

namespace norv::upgradeFile {

// Reads an upgrade package: verifies the package header and every inner
// file's digest in one streaming pass, then copies verified payloads out.
// No file is held open between calls. Each call opens the package once,
// never through a symbolic link, and refuses a package of 2 GiB or more as
// the device's 32-bit reader does ("Couldn't open ...: error: Value too
// large for defined data type"). A reader given an open descriptor reads
// that file in every call instead (package/package_open.h).
class UpgradeFile {
 public:
  UpgradeFile() = default;
  explicit UpgradeFile(const std::string& path) : filePath(path) {}
  // Reads the file open at descriptor, which the caller keeps open while
  // the reader is used; path names it in messages.
  UpgradeFile(const std::string& path, int descriptor) : filePath(path), descriptor(descriptor) {}

  // A non-empty path replaces the stored one. True iff the whole package is
  // valid. Progress lines go to standard output. A package that has not
  // ended after layout::kMaxInnerFiles inner files is refused ("Too many
  // inner files (at most 16)") before the next header is read.
  [[nodiscard]] bool ParseFile(const std::string& path);
  [[nodiscard]] bool ParseFile() { return ParseFile(std::string()); }

  // Copies the payload of verified inner file `index` to outputPath,
  // replacing it atomically: on failure outputPath is left as it was. The
  // inner file's header is read again and its digest computed anew over the
  // bytes copied, so a package changed since the parse fails instead of
  // giving bytes that were never verified. A new file gets 0755 less the
  // umask.
  [[nodiscard]] bool ExtractFile(uint32_t index, const std::string& outputPath);
  // The same, but the new file gets exactly mode, whatever the umask.
  [[nodiscard]] bool ExtractFile(uint32_t index, const std::string& outputPath, mode_t mode);
  // The same, the new file made by replacer instead of the file system.
  [[nodiscard]] bool ExtractFile(uint32_t index, const std::string& outputPath, mode_t mode,
                                 upgrader::Replacer& replacer);

  [[nodiscard]] bool Valid() const { return valid; }
  [[nodiscard]] const std::string& ErrorMessage() const { return errorMessage; }

  // Read-only views for tools and tests.
  [[nodiscard]] const std::vector<uint32_t>& PayloadOffsets() const { return payloadOffsets; }
  [[nodiscard]] const std::vector<std::unique_ptr<InnerFile>>& InnerFiles() const { return innerFiles; }
  [[nodiscard]] const UpgradeFileInformation& Header() const { return header; }

 private:
  // exactMode false: the creation mode 0755 less the umask.
  [[nodiscard]] bool Extract(uint32_t index, const std::string& outputPath, mode_t mode, bool exactMode,
                             upgrader::Replacer& replacer);

  std::string filePath;
  int descriptor = -1;  // not owned
  UpgradeFileInformation header;
  std::vector<uint32_t> payloadOffsets;
  std::vector<std::unique_ptr<InnerFile>> innerFiles;
  bool valid = false;
  std::string errorMessage;
};

}  // namespace norv::upgradeFile
