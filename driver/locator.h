#pragma once

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "device/system_device.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {

// Searches folder (listed by device, this program's own unless another is
// given), in listing order, for the first entry whose name begins
// "ud" and that is a complete, valid package. On success foundPath is
// replaced by folder + "/" + name; otherwise it is left as it was. Each
// entry is opened by OpenUploadEntry (device/upload_entry.h): a regular
// file, or a symbolic link of root's that leads to one; entries that are
// neither are passed over unopened, so a planted FIFO or device cannot stall
// the search.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath);

// Whether a candidate that the reader parsed as valid from the open package
// may be chosen.
using CandidateCheck =
    std::function<bool(const std::string& candidate, int package, const upgradeFile::UpgradeFile& parsed)>;
// Told of each candidate refused before it was read, and why.
using RefusedCandidate = std::function<void(const std::string& candidate, const std::string& reason)>;

// The same, passing over every valid candidate that acceptable refuses, as
// over any invalid one. On success package holds the winner, open: the
// file that was verified, for every later reading of it.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath, io::UniqueFd& package,
                                   const CandidateCheck& acceptable, const RefusedCandidate& refused,
                                   Device& device = ThisDevice());

}  // namespace norv::upgrader
