#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "validator/seen_object.h"

namespace norv::upgrader {

enum class EntryType { kDirectory, kFile, kLink };

// What the validation saw differ at an entry, when it saw it.
enum class Difference {
  kMissing,     // nothing at the path
  kType,        // something of another type at the path
  kBits,        // permission (or set-id and sticky) bits
  kContent,     // a regular file whose digest differs or cannot be told
  kLinkTarget,  // a symbolic link with another target
  kAttributes,  // owner, group or listed extended attributes
  kHardLink,    // not (or no longer) another name of its file
  kRefused,     // a row the validator never acts on (the device's own records)
  kDropped,     // a path the new tree lacks (a delta's removed row) stands on the device
};

// The repair an entry needs. Each has its list in the reports; the order
// here is the lists' order.
enum class Repair {
  kCreateDirectory,
  kDirectoryBits,
  kWriteFile,
  kFileBits,
  kCreateLink,
  kDirectoryAttributes,
  kFileAttributes,
  kLinkAttributes,
  kMakeHardLink,
  kRefuse,  // none: the entry stays open for good
  kRemove,  // after the repair: the path goes, a folder only when empty
};

inline constexpr Repair kRepairs[] = {
    Repair::kCreateDirectory, Repair::kDirectoryBits,  Repair::kWriteFile,
    Repair::kFileBits,        Repair::kCreateLink,     Repair::kDirectoryAttributes,
    Repair::kFileAttributes,  Repair::kLinkAttributes, Repair::kMakeHardLink,
    Repair::kRefuse,          Repair::kRemove,
};

// kPending until a repair pass handles it; kFailed when a repair was tried
// and did not hold (a later pass may still repair it).
enum class FindingState { kPending, kRepaired, kFailed };

// One entry that differs from its database row, as the validation found it.
struct Finding {
  std::string path;
  EntryType type = EntryType::kFile;
  Difference kind = Difference::kMissing;
  Repair repair = Repair::kWriteFile;
  FindingState state = FindingState::kPending;
  // The first reason a failed repair gave, empty when it gave none; order
  // numbers the reasons of a run in the order they were given (1 first).
  std::string reason;
  uint32_t reasonOrder = 0;
  // What stood at the path when the validation looked (followed through a
  // link, as it looks), for the repairs that change an existing object.
  SeenObject seen;
  // A kBits finding's twelve (or nine) bits as the row wants them and as
  // the validation found them; bitsSeen is false for any other finding.
  bool bitsSeen = false;
  uint32_t wantedBits = 0;
  uint32_t foundBits = 0;
  // A removal that found a folder still holding entries: handled, and the
  // folder kept as it is.
  bool kept = false;

  // Still to be done: pending, or tried and failed.
  [[nodiscard]] bool Open() const { return state != FindingState::kRepaired; }
};

// The type of entry a repair works on.
[[nodiscard]] EntryType TypeOf(Repair repair);

// The names the reports use: "missing", "mode", ... for a difference;
// "directories_to_create", ... for a repair's list.
[[nodiscard]] const char* DifferenceName(Difference kind);
[[nodiscard]] const char* ListName(Repair repair);
// What a repair that is still open failed to do, for the log of unrepaired
// entries.
[[nodiscard]] const char* UnrepairedReason(Repair repair);

// The open findings ordered by path; for one path in the lists' order, and
// on one list in the order they were found.
[[nodiscard]] std::vector<const Finding*> OpenByPath(const std::vector<Finding>& findings);

// What a repaired finding changed on the device, for the run's account of
// its changes; the order here is the account's order.
enum class Change { kCreated, kRewritten, kBits, kAttributes, kLink, kHardLink, kRemoved };

inline constexpr Change kChanges[] = {Change::kCreated, Change::kRewritten, Change::kBits,   Change::kAttributes,
                                      Change::kLink,    Change::kHardLink,  Change::kRemoved};

// The change a repaired finding made: false for a finding that is open or
// changed nothing (a refused entry).
[[nodiscard]] bool ChangeOf(const Finding& finding, Change& change);
// "created", "rewritten", "bits", "attributes", "link", "hard_link", "removed".
[[nodiscard]] const char* ChangeName(Change change);

}  // namespace norv::upgrader
