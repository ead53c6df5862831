/*
 * Keeps the findings that the validation passes add, along with the counters, refusals and failure
 * reasons that belong to them. A finding enters through AddFinding, which also records what stood
 * at the path at that moment; the Pending queries and Complete then look only at findings still
 * open. The database's format and schema are read on first need and kept. Report logs the totals
 * and what is left.
 */
#include "validator/validator.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>

#include "validator/log.h"

namespace norv::upgrader {
namespace {

// What a repair that changes an existing object through a descriptor must
// find again at path: the directory or regular file there now (links
// followed, as the validation looks). A content write replaces the name
// only, so it checks what the name itself holds (not followed). Unknown for
// the repairs that make the entry, and where nothing fitting is there.
SeenObject SeenAt(const std::string& path, Repair repair) {
  struct stat status {};
  switch (repair) {
    case Repair::kDirectoryBits:
    case Repair::kDirectoryAttributes:
      return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? SeenFrom(status, false) : SeenObject();
    case Repair::kFileBits:
    case Repair::kFileAttributes:
      return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? SeenFrom(status, false) : SeenObject();
    case Repair::kWriteFile:
      return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? SeenFrom(status, true) : SeenObject();
    default:
      // Hard links land here too; the passes that add them fill in seen afterwards, from the file
      // to be linked to rather than from the path itself.
      return SeenObject();
  }
}

}  // namespace

Validator::Validator(sqlite3* db, bool debug) : debug_(debug), db_(db) {}

void Validator::Report() const {
  Log(LOG_DEBUG, "Checked %u files, %u required updates. Extra space required was %u\n", entriesChecked_,
      updatesRequired_, extraSpaceRequired_);
  static const struct {
    Repair repair;
    const char* format;
  } kLists[] = {
      {Repair::kCreateDirectory, "%u directories were not updated\n"},
      {Repair::kDirectoryBits, "%u directory permissions were not updated\n"},
      {Repair::kWriteFile, "%u files were not updated\n"},
      {Repair::kFileBits, "%u file permissions were not updated\n"},
      {Repair::kCreateLink, "%u links were not updated\n"},
  };
  for (const auto& entry : kLists) {
    if (const size_t pending = PendingCount(entry.repair); pending != 0) {
      Log(LOG_ERR, entry.format, static_cast<unsigned>(pending));
    }
  }
  // Only a database that records them can fill these.
  const size_t attributes = PendingCount(Repair::kDirectoryAttributes) + PendingCount(Repair::kFileAttributes) +
                            PendingCount(Repair::kLinkAttributes);
  if (attributes != 0) {
    Log(LOG_ERR, "%u owners and attributes were not updated\n", static_cast<unsigned>(attributes));
  }
  if (const size_t hardLinks = PendingCount(Repair::kMakeHardLink); hardLinks != 0) {
    Log(LOG_ERR, "%u hard links were not updated\n", static_cast<unsigned>(hardLinks));
  }
  if (const size_t refused = PendingCount(Repair::kRefuse); refused != 0) {
    Log(LOG_ERR, "%u entries were refused\n", static_cast<unsigned>(refused));
  }
}

std::vector<std::string> Validator::Pending(Repair repair) const {
  // Paths come in the order the findings were added, and one with two open findings for the same
  // repair would appear twice.
  std::vector<std::string> paths;
  for (const Finding& finding : findings_) {
    if (finding.repair == repair && finding.Open()) {
      paths.push_back(finding.path);
    }
  }
  return paths;
}

size_t Validator::PendingCount(Repair repair) const {
  return static_cast<size_t>(std::count_if(findings_.begin(), findings_.end(), [repair](const Finding& finding) {
    return finding.repair == repair && finding.Open();
  }));
}

bool Validator::IsPending(Repair repair, const std::string& path) const {
  return std::any_of(findings_.begin(), findings_.end(), [&](const Finding& finding) {
    return finding.repair == repair && finding.Open() && finding.path == path;
  });
}

std::vector<std::string> Validator::AttributesToRepair() const {
  std::vector<std::string> all = DirAttributesToRepair();
  for (const Repair repair : {Repair::kFileAttributes, Repair::kLinkAttributes}) {
    std::vector<std::string> more = Pending(repair);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

bool Validator::ReadFormat(std::string& why) {
  // Only success is remembered: after a failure the next call reads again and gives
  // ReadDatabaseFormat another chance to fill why.
  if (!formatRead_) {
    formatRead_ = ReadDatabaseFormat(db_, format_, formatVersion_, why);
  }
  return formatRead_;
}

bool Validator::LoadSchema() {
  // For a database that is not OurFormat, schema_ keeps its initial state and still counts as
  // read. The reason for a failed format read is dropped here; ValidateAll calls ReadFormat itself
  // first and so passes it on.
  if (!schemaRead_) {
    std::string why;
    if (!ReadFormat(why)) {
      return false;
    }
    // Another builder's columns and tables are ignored, whatever their names.
    schemaRead_ = !OurFormat() || ReadRecordedSchema(db_, schema_);
  }
  return schemaRead_;
}

bool Validator::Complete() const {
  // An empty list counts as complete, so a validation that found no difference needs no special
  // case.
  return std::none_of(findings_.begin(), findings_.end(), [](const Finding& finding) { return finding.Open(); });
}

// Returns nullptr when the path was refused earlier, so callers must test the result before using
// it. The count goes up per finding, not per path, and includes refusals.
Finding* Validator::AddFinding(const std::string& path, Difference kind, Repair repair) {
  if (repair != Repair::kRefuse && refused_.count(path) != 0) {
    return nullptr;  // open already, and never to be touched
  }
  findings_.push_back(
      Finding{path, TypeOf(repair), kind, repair, FindingState::kPending, std::string(), 0, SeenAt(path, repair)});
  ++updatesRequired_;
  return &findings_.back();
}

void Validator::NoteProgress(uint64_t bytes) {
  ++progress_.entries;
  progress_.bytes += bytes;
  // The observer is optional and receives the running totals, not just this step's bytes.
  if (observer_ != nullptr) {
    observer_->Progressed(progress_);
  }
}

void Validator::RefuseEntry(const std::string& path, const std::string& reason) {
  // A second refusal of the same path changes nothing, so the first reason stands.
  if (!refused_.insert(path).second) {
    return;
  }
  PrintLine("Refusing " + path + ": " + reason);
  // The path is already in refused_, but AddFinding exempts kRefuse from that check, so it does
  // append and back() is this refusal.
  AddFinding(path, Difference::kRefused, Repair::kRefuse);
  Finding& refusal = findings_.back();
  // No repair is to be tried, so the finding goes straight to failed, with a reason that has no
  // errno text.
  refusal.state = FindingState::kFailed;
  NoteRepairFailure(refusal, reason, false);
}

std::string Validator::RepairFailure(const std::string& path) const {
  const Finding* first = nullptr;
  for (const Finding& finding : findings_) {
    // Several findings may share a path; the lowest reasonOrder is the reason given first. With
    // orders 5 and 2, the text of 2 is returned.
    if (finding.path == path && !finding.reason.empty() &&
        (first == nullptr || finding.reasonOrder < first->reasonOrder)) {
      first = &finding;
    }
  }
  return first == nullptr ? std::string() : first->reason;
}

void Validator::NoteRepairFailure(Finding& finding, const std::string& reason, bool withErrno) {
  // Saved before any string is built, since that may change errno, and put back at the end so the
  // caller can still read it.
  const int error = errno;
  // Later failures of the same finding don't replace its first reason, and reasonsGiven_ advances
  // only when one is stored.
  if (finding.reason.empty()) {
    finding.reason = withErrno ? reason + ": " + std::strerror(error) : reason;
    finding.reasonOrder = ++reasonsGiven_;
  }
  errno = error;
}

void Validator::AddExtraSpace(uint32_t bytes) {
  // Compares with the room left because the sum itself could wrap: at UINT32_MAX - 10, adding 20
  // would give 9, and here it stays at UINT32_MAX.
  extraSpaceRequired_ = bytes > UINT32_MAX - extraSpaceRequired_ ? UINT32_MAX : extraSpaceRequired_ + bytes;
}

}  // namespace norv::upgrader
