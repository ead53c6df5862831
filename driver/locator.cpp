#include "driver/locator.h"

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace norv::upgrader {
namespace {

// A real upload is written out in full. A long file whose disk blocks cover
// less than half its length was made with holes (or truncated up), which
// costs nothing to upload and a full read to verify: it is passed over
// unread.
constexpr uint64_t kSparseFloor = uint64_t{1} << 20;

bool FarSparse(const struct stat& st, std::string& reason) {
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  if (length <= kSparseFloor || allocated >= length / 2) {
    return false;
  }
  reason = "sparse, " + std::to_string(allocated) + " of " + std::to_string(length) + " bytes on disk";
  return true;
}

// OpenUpload, and a far sparse entry refused without a byte of it read.
UploadEntry OpenCandidate(Device& device, const std::string& candidate, io::UniqueFd& opened, struct stat& st,
                          std::string& reason) {
  const UploadEntry entry = device.OpenUpload(candidate, opened, reason);
  if (entry != UploadEntry::kOpened) {
    return entry;
  }
  if (::fstat(opened.Get(), &st) != 0) {
    opened.Reset();
    return UploadEntry::kSkipped;
  }
  if (FarSparse(st, reason)) {
    opened.Reset();
    return UploadEntry::kRefused;
  }
  return UploadEntry::kOpened;
}

// With more readable candidates than the budget allows, keeps the newest
// (by modification time; among equal times the later listed) and says how
// many older ones are passed over. Entries refused on opening are told
// here, and dropped.
void KeepNewest(Device& device, const std::string& folder, const std::string& prefix, size_t budget,
                std::vector<std::string>& names, const RefusedCandidate& refused) {
  struct Aged {
    size_t place;
    struct timespec modified;
  };
  std::vector<Aged> readable;
  for (size_t i = 0; i < names.size(); ++i) {
    io::UniqueFd opened;
    struct stat st {};
    std::string reason;
    switch (OpenCandidate(device, prefix + names[i], opened, st, reason)) {
      case UploadEntry::kOpened:
        readable.push_back({i, st.st_mtim});
        break;
      case UploadEntry::kRefused:
        refused(prefix + names[i], reason);
        break;
      case UploadEntry::kSkipped:
        break;
    }
  }
  // Oldest first; equal times stay in listing order.
  std::stable_sort(readable.begin(), readable.end(), [](const Aged& a, const Aged& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  const size_t older = readable.size() > budget ? readable.size() - budget : 0;
  if (older > 0) {
    device.Log(LOG_ERR, "Passing over " + std::to_string(older) + " older uploads in " + folder + " unread: at most " +
                            std::to_string(kCandidatesPerRun) + " are read in a run\n");
  }
  std::vector<size_t> kept;
  for (size_t i = older; i < readable.size(); ++i) {
    kept.push_back(readable[i].place);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> chosen;
  chosen.reserve(kept.size());
  for (const size_t place : kept) {
    chosen.push_back(names[place]);
  }
  names = std::move(chosen);
}

}  // namespace

bool FindUpgradeFile(const std::string& folder, std::string& foundPath) {
  io::UniqueFd package;
  size_t budget = kCandidatesPerRun;
  return FindUpgradeFile(
      folder, foundPath, package, [](const std::string&, int, const upgradeFile::UpgradeFile&) { return true; },
      [](const std::string&, const std::string&) {}, budget);
}

// I3: the winner stays open, so everything later reads the file that was verified.
bool FindUpgradeFile(const std::string& folder, std::string& foundPath, io::UniqueFd& package,
                     const CandidateCheck& acceptable, const RefusedCandidate& refused, size_t& budget,
                     Device& device) {
  std::vector<std::string> listed;
  if (!device.ListFolder(folder, listed)) {
    return false;
  }
  std::vector<std::string> names;
  for (std::string& name : listed) {
    if (name.compare(0, 2, "ud") == 0) {
      names.push_back(std::move(name));
    }
  }
  const std::string prefix = folder + "/";
  if (names.size() > budget) {
    KeepNewest(device, folder, prefix, budget, names, refused);
  }
  for (const std::string& name : names) {
    if (budget == 0) {
      break;
    }
    const std::string candidate = prefix + name;
    io::UniqueFd opened;
    struct stat st {};
    std::string reason;
    switch (OpenCandidate(device, candidate, opened, st, reason)) {
      case UploadEntry::kOpened:
        break;
      case UploadEntry::kRefused:
        refused(candidate, reason);
        continue;
      case UploadEntry::kSkipped:
        continue;
    }
    --budget;
    upgradeFile::UpgradeFile reader(candidate, opened.Get());
    if (reader.ParseFile() && acceptable(candidate, opened.Get(), reader)) {
      foundPath = candidate;
      package = std::move(opened);
      return true;
    }
  }
  return false;
}

}  // namespace norv::upgrader
