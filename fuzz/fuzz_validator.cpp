// The validator's passes over a package database built from the fuzz input,
// against a file-system tree, also built from the input, inside a scratch
// folder, and the properties they must keep. The input format is in
// fuzz/validator_input.h, the confinement rules in
// fuzz/validator_confinement.h (both described in fuzz/README.md).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "format/database_schema.h"
#include "format/sqlite_handles.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/validator_confinement.h"
#include "fuzz/validator_input.h"
#include "validator/log.h"
#include "validator/validator.h"

namespace norv::fuzz::validator {
namespace {

// Installed as the log sink by Initialize; it drops the message whatever its priority.
void DiscardLog(int /*priority*/, const std::string& /*message*/) {}

// FUZZ_VALIDATOR_TRACE=1 shows on standard error what an input decodes to
// and what the passes made of it.
// Set once, before the first input.
bool trace = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Escapes the backslash as well as all bytes outside printable ASCII, so a trace line can be read
// back without doubt: the bytes 61 00 5C come out as a\x00\x5c.
std::string Printable(const std::string& text) {
  std::string shown;
  // Unsigned, because a signed 0xFF would reach the format as a negative int and print more than
  // two digits, while escape has room for just four characters and the terminator.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown += escape;
    }
  }
  return shown;
}

void TraceList(const char* name, const std::vector<std::string>& list) {
  if (!trace) {
    return;
  }
  (void)std::fprintf(stderr, "  %s:", name);
  for (const std::string& entry : list) {
    (void)std::fprintf(stderr, " [%s]", Printable(entry).c_str());
  }
  (void)std::fprintf(stderr, "\n");
}

// The prefix is bound as a LIKE pattern, so a % or _ inside it acts as a wildcard and ASCII case
// is ignored. RunPasses compares the count with EntriesChecked, so both must pick the same rows.
int64_t CountRows(sqlite3* db, const char* table, const std::string& prefix) {
  std::string sql = std::string("SELECT count(*) FROM ") + table;
  // An empty prefix leaves the WHERE out instead of matching '%', which would lose the rows whose
  // path is NULL.
  if (!prefix.empty()) {
    sql += std::string(" WHERE ") + format::kPathColumn + " LIKE ?1";
  }
  format::Statement count = Prepare(db, sql + ";");
  if (!prefix.empty()) {
    Bind(count.get(), 1, Text(prefix + "%"));
  }
  FUZZ_CHECK(sqlite3_step(count.get()) == SQLITE_ROW);
  return sqlite3_column_int64(count.get(), 0);
}

// after must be before with some entries taken out, order kept.
bool IsSubsequence(const std::vector<std::string>& after, const std::vector<std::string>& before) {
  // i moves on only when the next expected entry turns up. With before a, b, a the list b, a
  // reaches 2 and passes, while b, b stops at 1 and fails.
  size_t i = 0;
  for (const std::string& entry : before) {
    if (i < after.size() && after[i] == entry) {
      ++i;
    }
  }
  return i == after.size();
}

// What the repair took off a list, duplicates counted: before a, a, b and after a leave a, b.
std::multiset<std::string> Removed(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::multiset<std::string> removed(before.begin(), before.end());
  for (const std::string& entry : after) {
    // Erasing through the iterator takes out one copy, where erase(entry) would take all of them.
    // Each entry must occur in before, since erasing end() is undefined; RunPasses makes sure with
    // IsSubsequence first.
    removed.erase(removed.find(entry));
  }
  return removed;
}

struct Lists {
  std::vector<std::string> dirsToCreate, dirPerms, filesToWrite, filePerms, links;
};

// Copies the lists by value, so that the snapshot taken before the repairs stays unchanged while
// they run. The initialisers must keep the order of the fields in Lists.
Lists ListsOf(const norv::upgrader::Validator& validator) {
  return Lists{validator.DirsToCreate(), validator.DirPermsToRepair(), validator.FilesToWrite(),
               validator.FilePermsToRepair(), validator.LinksToCreate()};
}

void TraceLists(const char* when, const Lists& lists) {
  if (trace) {
    (void)std::fprintf(stderr, "%s\n", when);
  }
  TraceList("dirsToCreate", lists.dirsToCreate);
  TraceList("dirPermsToRepair", lists.dirPerms);
  TraceList("filesToWrite", lists.filesToWrite);
  TraceList("filePermsToRepair", lists.filePerms);
  TraceList("linksToCreate", lists.links);
}

// A second validation sees a repaired entry as correct, where nothing in the
// input lets two entries act on the same file: no two rows name the same
// place, no row lies below a link row, the tree holds no links of its own,
// and the run is privileged (permission bits then never hide anything).
bool RepairIsCheckable(const std::vector<StoredRow>& stored, const std::vector<Row>& rows, const std::string& root) {
  if (::geteuid() != 0) {
    return false;
  }
  for (const Row& row : rows) {
    if (row.setup.kind == Setup::kLink) {
      return false;
    }
  }
  // One set for all tables, keyed by the canonical path: a directory row a/b and a file row
  // root/a//b count as the same place and rule the check out.
  std::set<std::string> places;
  std::vector<std::string> linkPlaces;
  for (const StoredRow& row : stored) {
    std::string place = Canonical(row.path, root);
    if (!places.insert(place).second) {
      return false;
    }
    if (row.table == kLinks) {
      linkPlaces.push_back(place);
    }
  }
  // Needs the finished linkPlaces, since a link row can be stored after a row that lies below it.
  for (const std::string& place : places) {
    for (const std::string& link : linkPlaces) {
      if (IsBelow(place, link)) {
        return false;
      }
    }
  }
  return true;
}

// Entries that the repair removed as fixed must not be listed again.
void CheckNotListed(const std::multiset<std::string>& repaired,
                    std::initializer_list<const std::vector<std::string>*> lists, const char* what) {
  // The message is built only when the check fails, because the macro places its detail inside the
  // if.
  for (const std::string& path : repaired) {
    for (const std::vector<std::string>* list : lists) {
      FUZZ_CHECK_MSG(std::find(list->begin(), list->end(), path) == list->end(),
                     std::string(what) + " reported repaired but differs again: " + path);
    }
  }
}

// Validates, repairs and compares the lists before and after; with checkRepair set, a second
// validator then looks at the result. The working directory must already be the root, as stored
// paths may be relative.
void RunPasses(sqlite3* db, const Options& options, const std::vector<StoredRow>& stored, bool checkRepair) {
  namespace upgrader = norv::upgrader;
  const std::string validationPrefix = options.validateWithPrefix ? options.prefix : std::string();

  upgrader::Validator validator(db, options.debug);
  // A validation pass returns false exactly when its table is absent; rows with odd values must
  // not make it fail.
  FUZZ_CHECK(validator.ValidateDirectories() == options.hasTable[kDirs]);
  FUZZ_CHECK(validator.ValidateFiles(validationPrefix) == options.hasTable[kFiles]);
  FUZZ_CHECK(validator.ValidateLinks(validationPrefix) == options.hasTable[kLinks]);

  int64_t rowsSeen = 0;
  // Directories are counted whole because ValidateDirectories takes no prefix, while files and
  // links are counted with the one they were validated with.
  for (int table = 0; table < 3; ++table) {
    if (options.hasTable[table]) {
      rowsSeen += CountRows(db, format::kTables[table], table == kDirs ? std::string() : validationPrefix);
    }
  }
  FUZZ_CHECK(validator.EntriesChecked() == rowsSeen);

  const Lists before = ListsOf(validator);
  TraceLists("after validation", before);
  // An entry that stands on two lists counts twice here.
  FUZZ_CHECK(validator.UpdatesRequired() == before.dirsToCreate.size() + before.dirPerms.size() +
                                                before.filesToWrite.size() + before.filePerms.size() +
                                                before.links.size());
  // Every listed entry is a path of its own table.
  std::set<std::string> paths[3];
  // Kept apart by table, so a file path that turns up in a directory list is caught even if the
  // text is right.
  for (const StoredRow& row : stored) {
    paths[row.table].insert(row.path);
  }
  auto allFrom = [](const std::vector<std::string>& list, const std::set<std::string>& table) {
    return std::all_of(list.begin(), list.end(), [&](const std::string& p) { return table.count(p) > 0; });
  };
  FUZZ_CHECK(allFrom(before.dirsToCreate, paths[kDirs]) && allFrom(before.dirPerms, paths[kDirs]));
  FUZZ_CHECK(allFrom(before.filesToWrite, paths[kFiles]) && allFrom(before.filePerms, paths[kFiles]));
  FUZZ_CHECK(allFrom(before.links, paths[kLinks]));

  // Taken before the repairs, which must leave both figures as validation set them.
  const uint32_t space = validator.SpaceRequired();
  const uint64_t oldCopies = validator.OldCopiesHeld();

  // The entry's order, with the repair prefix taken from the input.
  FUZZ_CHECK(validator.RepairDirectories());
  FUZZ_CHECK(validator.RepairFiles(options.prefix));
  FUZZ_CHECK(validator.RepairFiles());
  // The input decides whether the links get a round limited to the prefix before the round for the
  // rest, as the files do above.
  if (options.linksWithPrefixFirst) {
    FUZZ_CHECK(validator.RepairLinks(options.prefix));
  }
  FUZZ_CHECK(validator.RepairLinks());

  const Lists after = ListsOf(validator);
  TraceLists("after repair", after);
  // Entries may stay, since a repair can fail on odd input, but nothing may be added or change
  // places. Removed relies on these checks further down.
  FUZZ_CHECK(IsSubsequence(after.dirsToCreate, before.dirsToCreate));
  FUZZ_CHECK(IsSubsequence(after.dirPerms, before.dirPerms));
  FUZZ_CHECK(IsSubsequence(after.filesToWrite, before.filesToWrite));
  FUZZ_CHECK(IsSubsequence(after.filePerms, before.filePerms));
  FUZZ_CHECK(IsSubsequence(after.links, before.links));
  FUZZ_CHECK(validator.SpaceRequired() == space && validator.OldCopiesHeld() == oldCopies);
  FUZZ_CHECK(validator.EntriesChecked() == rowsSeen);
  validator.Report();
  FUZZ_CHECK(validator.Complete() == (after.dirsToCreate.empty() && after.dirPerms.empty() &&
                                      after.filesToWrite.empty() && after.filePerms.empty() && after.links.empty()));

  if (!checkRepair) {
    return;
  }
  // A fresh validator over the same database starts with empty lists, so what it reports comes
  // from the repaired tree alone.
  upgrader::Validator second(db, false);
  FUZZ_CHECK(second.ValidateDirectories() == options.hasTable[kDirs]);
  FUZZ_CHECK(second.ValidateFiles(validationPrefix) == options.hasTable[kFiles]);
  FUZZ_CHECK(second.ValidateLinks(validationPrefix) == options.hasTable[kLinks]);
  const Lists again = ListsOf(second);
  TraceLists("second validation", again);
  // Created and re-permissioned entries go into one set: a directory taken off dirsToCreate must
  // not come back under dirPerms either.
  std::multiset<std::string> repairedDirs = Removed(before.dirsToCreate, after.dirsToCreate);
  std::multiset<std::string> repairedFiles = Removed(before.filesToWrite, after.filesToWrite);
  std::multiset<std::string> repairedLinks;
  for (const std::string& path : Removed(before.dirPerms, after.dirPerms)) {
    repairedDirs.insert(path);
  }
  for (const std::string& path : Removed(before.filePerms, after.filePerms)) {
    repairedFiles.insert(path);
  }
  for (const std::string& path : Removed(before.links, after.links)) {
    // A target that a link cannot hold is never read back equal.
    for (const StoredRow& row : stored) {
      // A link made from the target a\0b would hold just a, and an empty target makes no link on
      // Linux, so such rows are left out of the comparison.
      if (row.table == kLinks && row.path == path && !row.target.empty() &&
          row.target.find('\0') == std::string::npos) {
        repairedLinks.insert(path);
        // One match is enough, as RepairIsCheckable has ruled out two rows for the same place.
        break;
      }
    }
  }
  CheckNotListed(repairedDirs, {&again.dirsToCreate, &again.dirPerms}, "directory");
  CheckNotListed(repairedFiles, {&again.filesToWrite, &again.filePerms}, "file");
  CheckNotListed(repairedLinks, {&again.links}, "link");
}

// Records an absolute default for libFuzzer's crash files: the passes run
// inside the scratch folder, which a relative default would point into.
void AddArtifactPrefix(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    // 17 is the length of the flag with its equals sign. A value given by the user is kept.
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) {
      return;
    }
  }
  std::vector<char> cwd(4096);
  // Fails when the path does not fit the buffer; the arguments then stay as they were.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return;
  }
  // Static, because libFuzzer goes on reading argv after this function has returned, and the
  // pointers must stay valid until then.
  static std::string flag = std::string("-artifact_prefix=") + cwd.data() + "/";
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  // Goes in right after the program name: prog -runs=1 becomes prog -artifact_prefix=/cwd/
  // -runs=1. The null added next keeps argv terminated as usual.
  arguments.insert(arguments.begin() + 1, flag.data());
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
}

int Initialize(int* argc, char*** argv) {
  norv::upgrader::SetLogSinkForTesting(DiscardLog);
  AddArtifactPrefix(argc, argv);
  const char* traceSetting = std::getenv("FUZZ_VALIDATOR_TRACE");
  // Unset, empty, or starting with 0 means off, so 01 is off too.
  trace = traceSetting != nullptr && *traceSetting != '\0' && *traceSetting != '0';
  return 0;
}

int TestOneInput(const uint8_t* data, size_t size) {
  // Both folders are made on the first input and kept for the whole process; later inputs find
  // root emptied by ClearDirectory. scratch has to come first, since the initialiser of root uses
  // it.
  static const std::string scratch = norv::fuzz::MakeScratchDir();
  static const std::string root = [] {
    std::string path = scratch + "/root";
    FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0);
    return path;
  }();

  Options options;
  std::vector<Row> rows;
  if (!ReadInput(data, size, root, options, rows)) {
    return 0;
  }

  sqlite3* opened = nullptr;
  const int rc = sqlite3_open(":memory:", &opened);
  // sqlite3_open can hand out a handle even when it fails, so the handle gets its owner before rc
  // is checked.
  const format::Connection db(opened);
  FUZZ_CHECK(rc == SQLITE_OK);
  CreateSchema(db.get(), options);
  InsertRows(db.get(), options, rows);
  // The order matters: targets are rewritten in the database first, then read back, so that stored
  // holds the final values, and these are checked before anything touches the tree.
  NeutraliseLinks(db.get(), options, rows, root);
  const std::vector<StoredRow> stored = ReadBack(db.get(), options);
  CheckConfinement(stored, rows, root);
  const bool checkRepair = RepairIsCheckable(stored, rows, root);
  if (trace) {
    (void)std::fprintf(stderr, "root %s, prefix [%s]%s, repair checked: %s\n", root.c_str(),
                       Printable(options.prefix).c_str(), options.validateWithPrefix ? " (validation too)" : "",
                       checkRepair ? "yes" : "no");
    for (const StoredRow& row : stored) {
      (void)std::fprintf(stderr, "  %s [%s]%s%s\n", format::kTables[row.table], Printable(row.path).c_str(),
                         row.table == kLinks ? " -> " : "", row.table == kLinks ? Printable(row.target).c_str() : "");
    }
  }

  // Kept open as the way back, since the passes run with root as the working directory.
  norv::io::UniqueFd home(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FUZZ_CHECK(home.Valid());
  FUZZ_CHECK(::chdir(root.c_str()) == 0);
  BuildTree(rows, root);
  // Set only after BuildTree, whose parent folders are made under the process's own mask, and put
  // back before the cleanup, so it affects the passes alone.
  const mode_t savedMask = ::umask(options.umask);
  RunPasses(db.get(), options, stored, checkRepair);
  ::umask(savedMask);
  // Leaves root before it is emptied, and lets the next input open the same home again.
  FUZZ_CHECK(::fchdir(home.Get()) == 0);

  norv::fuzz::ClearDirectory(root);
  return 0;
}

}  // namespace
}  // namespace norv::fuzz::validator

// libFuzzer calls this once before the first input and finds it by its C name, so it stays outside
// the namespace.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return norv::fuzz::validator::Initialize(argc, argv); }

// Runs once per input. Scratch folders and the trace setting carry over between calls; the
// database and the tree do not.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return norv::fuzz::validator::TestOneInput(data, size);
}
