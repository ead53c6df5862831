#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "device/device.h"
#include "driver/extraction.h"

namespace norv::upgrader {

// Which of the programs the validator stage uses the package brings: each
// false means the device's own (an empty inner file).
struct PackageParts {
  bool validator = true;  // inner file 2, run as /tmp/treemend
  bool library = true;    // inner file 3, /usr/lib/libsqlite3.so.0.8.6 and its links
};

// The device's own validator, which its product image installs, and its
// command line for the extracted database.
inline constexpr char kResidentValidator[] = "/usr/sbin/treemend";
inline constexpr char kResidentValidatorCommand[] = "/usr/sbin/treemend /tmp/filesystem.db";
// The most the list of formats may take.
inline constexpr size_t kFormatListLimit = 4096;

// Decides from what the read of the package found (extracted, one entry per
// extraction, in the table's order) which programs the run uses. A package
// without a validator is validated by kResidentValidator only when only root
// can change it (Device::RootOnlyFile) and its "--formats" list names the
// format of the package database. False with why (to be logged, nothing
// installed) when that is not so; parts is written only on success.
[[nodiscard]] bool ChooseValidator(Device& platform, const Extraction* extractions, size_t count,
                                   const std::vector<ExtractedFile>& extracted, PackageParts& parts, std::string& why);

}  // namespace norv::upgrader
