#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "device/system_device.h"
#include "driver/candidate.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {

// At most this many candidates are read in one run (each is read in full).
inline constexpr size_t kCandidatesPerRun = 16;

// Searches folder (listed by device, this program's own unless another is
// given), in listing order, for the first entry whose name begins
// "ud" and that is a complete, valid package. On success foundPath is
// replaced by folder + "/" + name; otherwise it is left as it was. Each
// entry is opened by OpenUploadEntry (device/upload_entry.h): a regular
// file, or a symbolic link of root's that leads to one; entries that are
// neither are passed over unopened, so a planted FIFO or device cannot stall
// the search. An entry longer than 1 MiB with less than half its length on
// disk (a sparse file, never a real upload) is passed over unread. At most
// kCandidatesPerRun entries are read.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath);

// Whether a candidate that the reader parsed as valid from the open package
// may be chosen; when not, why says so.
using CandidateCheck = std::function<bool(const std::string& candidate, int package,
                                          const upgradeFile::UpgradeFile& parsed, PassedOver& why)>;
// Told of each "ud" entry looked at in a folder, in listing order.
using CandidateSeen = std::function<void(const Candidate& candidate)>;

// The same, passing over every valid candidate that acceptable refuses, as
// over any invalid one, and reading at most budget candidates, which it
// lowers by each one read: one budget serves every folder of a run. With
// more readable candidates than that, the oldest (by modification time) are
// passed over unread, said in one LOG_ERR line with their number; a link of
// an untrusted user and a sparse entry are said at LOG_ERR each. Every
// entry looked at is told to seen, with why it was passed over. On success
// package holds the winner, open: the file that was verified, for every
// later reading of it.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath, io::UniqueFd& package,
                                   const CandidateCheck& acceptable, const CandidateSeen& seen, size_t& budget,
                                   Device& device = ThisDevice());

}  // namespace norv::upgrader
