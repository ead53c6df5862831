#include "validator/differences.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "validator/database_preflight.h"

namespace norv::upgrader {
namespace {

// What a list expects at its paths: a list that holds a single kind of
// difference has no expectation.
enum class Expected { kNothing, kDirectory, kFile, kLink };

// One row per pending list of the validator.
struct ListKind {
  const char* list;
  const std::vector<std::string>& (Validator::*entries)() const;
  const char* kind;  // when something of the expected type, or anything at all, is at the path
  Expected expected;
  const char* unrepairedReason;
};

const ListKind kListKinds[] = {
    {"directories_to_create", &Validator::DirsToCreate, "mode", Expected::kDirectory,
     "the directory could not be created"},
    {"directory_modes", &Validator::DirPermsToRepair, "mode", Expected::kNothing, "its permissions could not be set"},
    {"files_to_write", &Validator::FilesToWrite, "content", Expected::kFile, "its content could not be replaced"},
    {"file_modes", &Validator::FilePermsToRepair, "mode", Expected::kNothing, "its permissions could not be set"},
    {"links_to_create", &Validator::LinksToCreate, "link target", Expected::kLink, "the link could not be made"},
    {"directory_attributes", &Validator::DirAttributesToRepair, "attributes", Expected::kNothing,
     "its owner, bits or attributes could not be set"},
    {"file_attributes", &Validator::FileAttributesToRepair, "attributes", Expected::kNothing,
     "its owner, bits or attributes could not be set"},
    {"link_owners", &Validator::LinkAttributesToRepair, "attributes", Expected::kNothing, "its owner could not be set"},
    {"hard_links", &Validator::HardLinksToMake, "hard link", Expected::kFile,
     "it could not be made another name of its file"},
    {"entries_refused", &Validator::EntriesRefused, "refused", Expected::kNothing, kDeviceRecordsRefusal},
};

// The kind of difference at path for a list that expects a type there:
// "missing" when nothing is there, "type" when something of another type.
std::string KindAt(const std::string& path, const ListKind& row) {
  if (row.expected == Expected::kNothing) {
    return row.kind;
  }
  struct stat st {};
  // Directories and files are checked with links followed, links without.
  const int rc = row.expected == Expected::kLink ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "missing" : row.kind;
  }
  const bool sameType = row.expected == Expected::kDirectory ? S_ISDIR(st.st_mode)
                        : row.expected == Expected::kFile    ? S_ISREG(st.st_mode)
                                                             : S_ISLNK(st.st_mode);
  // A directory on the list to create stands there once it was made and
  // its bits could not be set.
  return sameType ? row.kind : "type";
}

}  // namespace

std::vector<Difference> Differences(const Validator& validator) {
  std::vector<Difference> differences;
  for (const ListKind& row : kListKinds) {
    for (const std::string& path : (validator.*row.entries)()) {
      differences.push_back(Difference{KindAt(path, row), row.list, path, row.unrepairedReason});
    }
  }
  std::stable_sort(differences.begin(), differences.end(),
                   [](const Difference& a, const Difference& b) { return a.path < b.path; });
  return differences;
}

std::vector<std::pair<std::string, size_t>> ListSizes(const Validator& validator) {
  std::vector<std::pair<std::string, size_t>> sizes;
  for (const ListKind& row : kListKinds) {
    sizes.emplace_back(row.list, (validator.*row.entries)().size());
  }
  return sizes;
}

}  // namespace norv::upgrader
