#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "device/system_device.h"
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
// may be chosen.
using CandidateCheck =
    std::function<bool(const std::string& candidate, int package, const upgradeFile::UpgradeFile& parsed)>;
// Told of each candidate refused before it was read, and why.
using RefusedCandidate = std::function<void(const std::string& candidate, const std::string& reason)>;

// The same, passing over every valid candidate that acceptable refuses, as
// over any invalid one, and reading at most budget candidates, which it
// lowers by each one read: one budget serves every folder of a run. With
// more readable candidates than that, the oldest (by modification time) are
// passed over unread, said in one LOG_ERR line with their number; the
// refused ones (sparse among them) are told to refused. On success package
// holds the winner, open: the file that was verified, for every later
// reading of it.
[[nodiscard]] bool FindUpgradeFile(const std::string& folder, std::string& foundPath, io::UniqueFd& package,
                                   const CandidateCheck& acceptable, const RefusedCandidate& refused, size_t& budget,
                                   Device& device = ThisDevice());

}  // namespace norv::upgrader
