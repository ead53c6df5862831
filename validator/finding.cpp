/*
 * Maps the enumerators of differences, repairs and changes to the words the reports print, and
 * picks from a list of findings those still open or tells what a repaired one changed. What
 * belongs to a repair comes from one table indexed by the enumerator, while differences and
 * changes are named by switches. It keeps no state of its own, so calls may come in any order.
 */
#include "validator/finding.h"

#include <algorithm>

#include "validator/database_preflight.h"

namespace norv::upgrader {
namespace {

struct RepairRow {
  EntryType type;
  const char* list;
  const char* unrepairedReason;
};

// Indexed by Repair.
const RepairRow kRepairRows[] = {
    {EntryType::kDirectory, "directories_to_create", "the directory could not be created"},
    {EntryType::kDirectory, "directory_modes", "its permissions could not be set"},
    {EntryType::kFile, "files_to_write", "its content could not be replaced"},
    {EntryType::kFile, "file_modes", "its permissions could not be set"},
    {EntryType::kLink, "links_to_create", "the link could not be made"},
    {EntryType::kDirectory, "directory_attributes", "its owner, bits or attributes could not be set"},
    {EntryType::kFile, "file_attributes", "its owner, bits or attributes could not be set"},
    {EntryType::kLink, "link_owners", "its owner could not be set"},
    {EntryType::kFile, "hard_links", "it could not be made another name of its file"},
    {EntryType::kFile, "entries_refused", kDeviceRecordsRefusal},
    {EntryType::kFile, "entries_to_remove", "it could not be removed"},
};
// Stops the build when a row is added on one side only. It compares sizes, not order: two swapped
// rows would still compile and give each other's names, so new rows must go where the enumerator
// stands.
static_assert(sizeof kRepairRows / sizeof kRepairRows[0] == sizeof kRepairs / sizeof kRepairs[0]);

// Unchecked index: Repair::kWriteFile is 2 and picks the third row, "files_to_write".
const RepairRow& RowOf(Repair repair) { return kRepairRows[static_cast<size_t>(repair)]; }

}  // namespace

EntryType TypeOf(Repair repair) { return RowOf(repair).type; }

const char* ListName(Repair repair) { return RowOf(repair).list; }

const char* UnrepairedReason(Repair repair) { return RowOf(repair).unrepairedReason; }

const char* DifferenceName(Difference kind) {
  switch (kind) {
    case Difference::kMissing:
      return "missing";
    case Difference::kType:
      return "type";
    case Difference::kBits:
      return "mode";
    case Difference::kContent:
      return "content";
    case Difference::kLinkTarget:
      return "link target";
    case Difference::kAttributes:
      return "attributes";
    case Difference::kHardLink:
      return "hard link";
    case Difference::kRefused:
      return "refused";
    case Difference::kDropped:
      return "removed";
  }
  // Reached only by a value that is no enumerator. With no default label in the switch, a compiler
  // can warn when a new enumerator lacks its case.
  return "missing";
}

// The pointers lead into findings itself, so the result is good only while that vector lives and
// is not resized.
std::vector<const Finding*> OpenByPath(const std::vector<Finding>& findings) {
  std::vector<const Finding*> open;
  for (const Finding& finding : findings) {
    if (finding.Open()) {
      open.push_back(&finding);
    }
  }
  // Paths compare byte by byte, so "/a-b" comes between "/a" and "/a/b". Two findings with the
  // same path and repair count as equal here, and only a stable sort keeps them in the order they
  // were found.
  std::stable_sort(open.begin(), open.end(), [](const Finding* a, const Finding* b) {
    return a->path != b->path ? a->path < b->path : a->repair < b->repair;
  });
  return open;
}

// Callers must test the result before using change: it is left untouched for an open or refused
// finding, but already set to kRemoved for a kept folder, which returns false.
bool ChangeOf(const Finding& finding, Change& change) {
  if (finding.state != FindingState::kRepaired) {
    return false;
  }
  switch (finding.repair) {
    case Repair::kCreateDirectory:
      change = Change::kCreated;
      return true;
    case Repair::kWriteFile:
      // A file put where nothing was is new; one put over another is rewritten.
      change = finding.kind == Difference::kMissing ? Change::kCreated : Change::kRewritten;
      return true;
    case Repair::kDirectoryBits:
    case Repair::kFileBits:
      change = Change::kBits;
      return true;
    case Repair::kDirectoryAttributes:
    case Repair::kFileAttributes:
    case Repair::kLinkAttributes:
      change = Change::kAttributes;
      return true;
    case Repair::kCreateLink:
      change = Change::kLink;
      return true;
    case Repair::kMakeHardLink:
      change = Change::kHardLink;
      return true;
    case Repair::kRemove:
      change = Change::kRemoved;
      return !finding.kept;
    case Repair::kRefuse:
      return false;
  }
  return false;
}

const char* ChangeName(Change change) {
  switch (change) {
    case Change::kCreated:
      return "created";
    case Change::kRewritten:
      return "rewritten";
    case Change::kBits:
      return "bits";
    case Change::kAttributes:
      return "attributes";
    case Change::kLink:
      return "link";
    case Change::kHardLink:
      return "hard_link";
    case Change::kRemoved:
      return "removed";
  }
  return "created";
}

}  // namespace norv::upgrader
