#include "driver/locator.h"

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <utility>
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

// A "ud" entry and its place in the folder's listing.
struct Listed {
  size_t place;
  std::string name;
};

// The entries looked at in one folder, told in listing order: the pass
// that keeps the newest looks at some before the others.
class LookedAt {
 public:
  LookedAt(Device& device, const std::string& prefix) : device_(device), prefix_(prefix) {}

  void PassOver(const Listed& entry, std::optional<uint64_t> size, const char* code, std::string reason) {
    Candidate candidate{prefix_ + entry.name, size, false, PassedOver{code, std::move(reason)}};
    // A link of an untrusted user or a sparse entry is what an attack on
    // the upload folder looks like.
    if (code == kPassedUntrustedLink || code == kPassedSparse) {
      device_.Log(LOG_ERR, "Passing over " + candidate.path + ": " + candidate.why.reason + "\n");
    }
    seen_.emplace_back(entry.place, std::move(candidate));
  }

  void Choose(const Listed& entry, uint64_t size) {
    seen_.emplace_back(entry.place, Candidate{prefix_ + entry.name, size, true, PassedOver{}});
  }

  void TellTo(const CandidateSeen& seen) {
    std::stable_sort(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [place, candidate] : seen_) {
      seen(candidate);
    }
  }

 private:
  Device& device_;
  const std::string& prefix_;
  std::vector<std::pair<size_t, Candidate>> seen_;
};

// OpenUpload, and a far sparse entry refused without a byte of it read.
// Anything but kOpened passes the entry over, told to looked.
bool OpenCandidate(Device& device, const std::string& prefix, const Listed& entry, io::UniqueFd& opened,
                   struct stat& st, LookedAt& looked) {
  std::string reason;
  switch (device.OpenUpload(prefix + entry.name, opened, reason)) {
    case UploadEntry::kOpened:
      break;
    case UploadEntry::kRefused:
      looked.PassOver(entry, std::nullopt, kPassedUntrustedLink, reason);
      return false;
    case UploadEntry::kSkipped:
      looked.PassOver(entry, std::nullopt, kPassedNotRegular, "not a regular file that can be read");
      return false;
  }
  if (::fstat(opened.Get(), &st) != 0) {
    opened.Reset();
    looked.PassOver(entry, std::nullopt, kPassedUnreadable, "its status cannot be read");
    return false;
  }
  if (FarSparse(st, reason)) {
    opened.Reset();
    looked.PassOver(entry, static_cast<uint64_t>(st.st_size), kPassedSparse, reason);
    return false;
  }
  return true;
}

std::string OverCapReason() {
  return "past the candidate cap: at most " + std::to_string(kCandidatesPerRun) + " are read in a run";
}

// With more readable candidates than the budget allows, keeps root's
// uploads before any other user's, and among them the newest (by
// modification time; among equal times the later listed), and says how many
// are passed over. Another user who can write the folder can thus fill it
// with newer files of their own, but never push root's upload out of the
// budget. Entries that cannot be opened are passed over here, and dropped.
void KeepNewest(Device& device, const std::string& folder, const std::string& prefix, size_t budget,
                std::vector<Listed>& names, LookedAt& looked) {
  struct Aged {
    size_t index;
    bool roots;
    struct timespec modified;
    uint64_t size;
  };
  std::vector<Aged> readable;
  for (size_t i = 0; i < names.size(); ++i) {
    io::UniqueFd opened;
    struct stat st {};
    if (OpenCandidate(device, prefix, names[i], opened, st, looked)) {
      readable.push_back({i, st.st_uid == 0, st.st_mtim, static_cast<uint64_t>(st.st_size)});
    }
  }
  // The first to go first: another user's, then the oldest; equal times
  // stay in listing order.
  std::stable_sort(readable.begin(), readable.end(), [](const Aged& a, const Aged& b) {
    if (a.roots != b.roots) {
      return b.roots;
    }
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  const size_t older = readable.size() > budget ? readable.size() - budget : 0;
  if (older > 0) {
    device.Log(LOG_ERR, "Passing over " + std::to_string(older) + " uploads in " + folder +
                            " unread, other users' and the oldest first: at most " + std::to_string(kCandidatesPerRun) +
                            " are read in a run\n");
  }
  for (size_t i = 0; i < older; ++i) {
    looked.PassOver(names[readable[i].index], readable[i].size, kPassedOverCap, OverCapReason());
  }
  std::vector<size_t> kept;
  for (size_t i = older; i < readable.size(); ++i) {
    kept.push_back(readable[i].index);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<Listed> chosen;
  chosen.reserve(kept.size());
  for (const size_t index : kept) {
    chosen.push_back(std::move(names[index]));
  }
  names = std::move(chosen);
}

}  // namespace

bool FindUpgradeFile(const std::string& folder, std::string& foundPath) {
  io::UniqueFd package;
  size_t budget = kCandidatesPerRun;
  return FindUpgradeFile(
      folder, foundPath, package,
      [](const std::string&, int, const upgradeFile::UpgradeFile&, PassedOver&) { return true; },
      [](const Candidate&) {}, budget);
}

// I3: the winner stays open, so everything later reads the file that was verified.
bool FindUpgradeFile(const std::string& folder, std::string& foundPath, io::UniqueFd& package,
                     const CandidateCheck& acceptable, const CandidateSeen& seen, size_t& budget, Device& device) {
  std::vector<std::string> listing;
  if (!device.ListFolder(folder, listing)) {
    return false;
  }
  std::vector<Listed> names;
  for (size_t place = 0; place < listing.size(); ++place) {
    if (listing[place].compare(0, 2, "ud") == 0) {
      names.push_back({place, std::move(listing[place])});
    }
  }
  const std::string prefix = folder + "/";
  LookedAt looked(device, prefix);
  if (names.size() > budget) {
    KeepNewest(device, folder, prefix, budget, names, looked);
  }
  for (const Listed& entry : names) {
    if (budget == 0) {
      looked.PassOver(entry, std::nullopt, kPassedOverCap, OverCapReason());
      continue;
    }
    io::UniqueFd opened;
    struct stat st {};
    if (!OpenCandidate(device, prefix, entry, opened, st, looked)) {
      continue;
    }
    --budget;
    const std::string candidate = prefix + entry.name;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    upgradeFile::UpgradeFile reader(candidate, opened.Get());
    if (!reader.ParseFile()) {
      looked.PassOver(entry, size, kPassedInvalid, "not a valid package: " + reader.ErrorMessage());
      continue;
    }
    PassedOver why;
    if (!acceptable(candidate, opened.Get(), reader, why)) {
      looked.PassOver(entry, size, why.code, why.reason);
      continue;
    }
    looked.Choose(entry, size);
    looked.TellTo(seen);
    foundPath = candidate;
    package = std::move(opened);
    return true;
  }
  looked.TellTo(seen);
  return false;
}

}  // namespace norv::upgrader
