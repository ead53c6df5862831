#pragma once

#include <functional>
#include <string>

#include "package/upgrade_file.h"

namespace norv::upgrader {

// Searches folder, in listing order, for the first entry whose name begins
// "ud" and that is a complete, valid package. On success foundPath is
// replaced by folder + "/" + name; otherwise it is left as it was. Entries
// that are not regular files are passed over unopened: a planted FIFO or
// device cannot stall the search, and a symbolic link is never taken, even
// to a valid package, because the reader would not open it.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath);

// Whether a candidate that the reader parsed as valid may be chosen.
using CandidateCheck = std::function<bool(const std::string& candidate, const upgradeFile::UpgradeFile& parsed)>;

// The same, passing over every valid candidate that acceptable refuses, as
// over any invalid one.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath, const CandidateCheck& acceptable);

}  // namespace norv::upgrader
