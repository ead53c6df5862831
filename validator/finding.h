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
};

inline constexpr Repair kRepairs[] = {
    Repair::kCreateDirectory, Repair::kDirectoryBits,  Repair::kWriteFile,
    Repair::kFileBits,        Repair::kCreateLink,     Repair::kDirectoryAttributes,
    Repair::kFileAttributes,  Repair::kLinkAttributes, Repair::kMakeHardLink,
    Repair::kRefuse,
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

}  // namespace norv::upgrader
