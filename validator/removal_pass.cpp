// The removal of what the new tree lacks: a delta's removed paths, each
// reached through its own folders only, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fdio.h"
#include "common/safe_path.h"
#include "format/database_schema.h"
#include "validator/log.h"
#include "validator/recorded_schema.h"
#include "validator/sqlite_statement.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

// What stands at path as its own entry: false when nothing does, or when a
// link (or a file) stands on the way, so that the path names no entry of its
// own folders.
bool StandsAt(const std::string& path, io::UniqueFd& parent, std::string& leaf, struct stat& status) {
  return io::OpenParentFollowingNoLink(path, parent, leaf) &&
         ::fstatat(parent.Get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

EntryType TypeOfStatus(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) {
    return EntryType::kDirectory;
  }
  return S_ISLNK(status.st_mode) ? EntryType::kLink : EntryType::kFile;
}

}  // namespace

bool Validator::ValidateRemoved() {
  if (!FormatTwo()) {
    return true;  // another builder's table of that name means nothing
  }
  bool present = false;
  if (!IsPlainTable(db_, format::kRemovedTable, present)) {
    return false;
  }
  if (!present) {
    return true;  // RequirePlainTables refused any other kind of that name
  }
  Statement scan;
  if (!PrepareStatement(db_, format::kScanRemoved, scan)) {
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
    const std::string path = ColumnText(scan.get(), 0);
    io::UniqueFd parent;
    std::string leaf;
    struct stat status {};
    if (refused_.count(path) != 0 || !StandsAt(path, parent, leaf, status)) {
      continue;
    }
    Finding* finding = AddFinding(path, Difference::kDropped, Repair::kRemove);
    if (finding != nullptr) {
      finding->type = TypeOfStatus(status);
    }
  }
  return rc == SQLITE_DONE;
}

bool Validator::RemoveDropped() {
  std::vector<size_t> order;
  for (size_t i = 0; i < findings_.size(); ++i) {
    if (findings_[i].repair == Repair::kRemove && findings_[i].Open()) {
      order.push_back(i);
    }
  }
  // A folder's entries sort after it: the deepest go first.
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return findings_[a].path > findings_[b].path; });
  for (const size_t index : order) {
    Finding& finding = findings_[index];
    io::UniqueFd parent;
    std::string leaf;
    struct stat status {};
    if (!StandsAt(finding.path, parent, leaf, status)) {
      if (errno == ENOENT) {
        finding.state = FindingState::kRepaired;  // gone already: nothing to do
        finding.kept = true;
      } else {
        NoteRepairFailure(finding, "a link or another file stands on the way; nothing is removed through one", false);
        finding.state = FindingState::kFailed;
      }
      NoteProgress(0);
      continue;
    }
    const bool folder = S_ISDIR(status.st_mode);
    // A link goes as a link: unlinkat never follows one.
    if (::unlinkat(parent.Get(), leaf.c_str(), folder ? AT_REMOVEDIR : 0) == 0) {
      finding.state = io::SyncFd(parent.Get()) ? FindingState::kRepaired : FindingState::kFailed;
      if (finding.state == FindingState::kFailed) {
        NoteRepairFailure(finding, "the removal could not be synced", true);
      }
    } else if (folder && (errno == ENOTEMPTY || errno == EEXIST)) {
      Log(LOG_INFO, "Kept %s: the folder holds entries the new tree does not name\n", finding.path.c_str());
      finding.state = FindingState::kRepaired;
      finding.kept = true;
    } else {
      NoteRepairFailure(finding, "it could not be removed", true);
      finding.state = FindingState::kFailed;
    }
    NoteProgress(0);
  }
  return true;
}

}  // namespace norv::upgrader
