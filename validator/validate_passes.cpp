// The validation passes: compare each table with the live file system and
// list what differs. Nothing on disk is changed here.
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fsutils.h"
#include "format/database_schema.h"
#include "validator/file_hash.h"
#include "validator/log.h"
#include "validator/path_lookup.h"
#include "validator/sqlite_statement.h"
#include "validator/validator.h"
#include "validator/write_batch.h"

namespace norv::upgrader {
namespace {

// Prepares the scan; with a prefix, binds "prefix%" to the LIKE condition.
bool PrepareScan(sqlite3* db, const std::string& allRows, const std::string& matchingRows, const std::string& prefix,
                 Statement& statement) {
  if (prefix.empty()) {
    return PrepareStatement(db, allRows.c_str(), statement);
  }
  Statement prepared;
  if (!PrepareStatement(db, matchingRows.c_str(), prepared) || !BindText(prepared.get(), 1, prefix + "%")) {
    return false;
  }
  statement = std::move(prepared);
  return true;
}

// Steps the scan to its end, handing each row to handle. False when a step
// fails, so that a damaged table is never taken for a shorter one, when
// a row has fewer than columns result columns (after tooFew), and when
// handle fails (a lookup of the row's attributes).
template <typename TooFew, typename Handle>
bool ScanRows(sqlite3_stmt* statement, int columns, TooFew tooFew, Handle handle) {
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
      return true;
    }
    if (rc != SQLITE_ROW) {
      return false;
    }
    if (sqlite3_column_count(statement) < columns) {
      tooFew();
      return false;
    }
    if (!handle(statement)) {
      return false;
    }
  }
}

void LogTooFewColumns() { Log(LOG_DEBUG, "Not enough columns returned\n"); }

// True when owner, group and listed attributes of an existing entry are as
// recorded (links followed, as the type checks follow them).
bool OwnerAndXattrsMatch(const std::string& path, const RecordedMetadata& metadata) {
  if (!metadata.Any()) {
    return true;
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && OwnerMatches(status, metadata) && XattrsMatch(path, metadata);
}

// Sets shared when the regular file at path has other names although the
// database gives it an inode of its own (groups finds no hardlinks row whose
// file it is), and listed when it has other names the database lists. False
// when the lookup fails.
bool HasExtraNames(const std::string& path, PathLookup& groups, bool& shared, bool& listed) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink < 2) {
    shared = false;
    listed = false;
    return true;
  }
  bool groupFile = false;
  if (!groups.Find(path, groupFile)) {
    return false;
  }
  shared = !groupFile;
  listed = groupFile;
  return true;
}

// The regular file a hard link is to be another name of, as it is now; a
// file of a group has other names by right.
SeenObject SeenFileOf(const std::string& file) {
  struct stat status {};
  return ::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? SeenFrom(status, true) : SeenObject();
}

// What the validation sees at path, which is not the entry its row asks for:
// kMissing when nothing is there, kType when something of another type is,
// else (the entry is there, or what is there cannot be told) present.
// Directories and files are looked at with links followed, links without.
Difference KindFound(const std::string& path, EntryType expected, Difference present) {
  struct stat st {};
  const int rc = expected == EntryType::kLink ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Difference::kMissing : present;
  }
  const bool sameType = expected == EntryType::kDirectory ? S_ISDIR(st.st_mode)
                        : expected == EntryType::kFile    ? S_ISREG(st.st_mode)
                                                          : S_ISLNK(st.st_mode);
  return sameType ? present : Difference::kType;
}

}  // namespace

bool Validator::ValidateDirectories() {
  if (!LoadSchema()) {
    return false;
  }
  Statement statement;
  if (!PrepareStatement(db_, schema_.DirectoryScan().c_str(), statement)) {
    return false;
  }
  PathLookup xattrs(db_, format::kEntryXattrs);
  return ScanRows(
      statement.get(), schema_.Any() ? 5 : 2, [] { PrintLine("Directory validation expects path and permissions"); },
      [&](sqlite3_stmt* row) {
        ++entriesChecked_;
        const std::string path = ColumnText(row, 0);
        RecordedMetadata metadata;
        if (schema_.Any()) {
          metadata = ReadRecorded(row, 2, true);
          if (schema_.xattrs && utils::DirectoryExists(path) && !LoadXattrs(xattrs, path, metadata)) {
            return false;
          }
        }
        ClassifyDirectory(path, ColumnUint32(row, 1), metadata);
        return true;
      });
}

bool Validator::ValidateFiles(const std::string& prefix) {
  if (!LoadSchema()) {
    return false;
  }
  Statement statement;
  if (!PrepareScan(db_, schema_.FileScan(false), schema_.FileScan(true), prefix, statement)) {
    return false;
  }
  PathLookup xattrs(db_, format::kEntryXattrs);
  PathLookup groups(db_, format::kHardLinkGroupOf);
  // Hard links already in place, as (path, file).
  std::vector<std::pair<std::string, std::string>> linked;
  const bool scanned = ScanRows(statement.get(), schema_.Any() ? 8 : 4, LogTooFewColumns,
                                [&](sqlite3_stmt* row) { return ValidateFileRow(row, xattrs, groups, linked); });
  RelinkRewrittenFiles(linked);
  return scanned;
}

bool Validator::ValidateFileRow(sqlite3_stmt* row, PathLookup& xattrs, PathLookup& groups,
                                std::vector<std::pair<std::string, std::string>>& linked) {
  ++entriesChecked_;
  const std::string path = ColumnText(row, 0);
  RecordedMetadata metadata;
  if (schema_.Any()) {
    if (sqlite3_column_type(row, 7) != SQLITE_NULL) {
      std::string file = ColumnText(row, 7);
      if (file != path) {
        if (ClassifyHardLink(path, file)) {
          linked.emplace_back(path, std::move(file));
        }
        return true;
      }
    }
    metadata = ReadRecorded(row, 4, true);
    if (schema_.xattrs && utils::FileExists(path) && !LoadXattrs(xattrs, path, metadata)) {
      return false;
    }
  }
  bool shared = false;
  bool namesListed = false;
  if (schema_.hardlinks && !HasExtraNames(path, groups, shared, namesListed)) {
    return false;
  }
  ClassifyFile(path, ColumnUint32(row, 1), ColumnText(row, 2), ColumnSize(row, 3), metadata, shared, namesListed);
  return true;
}

void Validator::RelinkRewrittenFiles(const std::vector<std::pair<std::string, std::string>>& linked) {
  if (linked.empty()) {
    return;
  }
  // A rewrite gives the file a new inode: its other names must follow.
  const std::vector<std::string> toWrite = FilesToWrite();
  const std::set<std::string> written(toWrite.begin(), toWrite.end());
  for (const auto& [path, file] : linked) {
    if (written.count(file) == 0) {
      continue;
    }
    if (debug_) {
      std::string line = path;
      line += " must be linked again to ";
      line += file;
      PrintLine(line);
    }
    if (Finding* relink = AddFinding(path, Difference::kHardLink, Repair::kMakeHardLink); relink != nullptr) {
      relink->seen = SeenFileOf(file);
    }
  }
}

bool Validator::ValidateLinks(const std::string& prefix) {
  if (!LoadSchema()) {
    return false;
  }
  Statement statement;
  if (!PrepareScan(db_, schema_.LinkScan(false), schema_.LinkScan(true), prefix, statement)) {
    return false;
  }
  return ScanRows(statement.get(), schema_.Any() ? 4 : 2, LogTooFewColumns, [this](sqlite3_stmt* row) {
    ++entriesChecked_;
    ClassifyLink(ColumnText(row, 0), ColumnText(row, 1),
                 schema_.Any() ? ReadRecorded(row, 2, false) : RecordedMetadata());
    return true;
  });
}

bool Validator::BitsMatch(const std::string& path, uint32_t perm, const RecordedMetadata& metadata) const {
  if (!metadata.mode) {
    return utils::VerifyPermissions(path, perm, debug_);
  }
  const WantedBits wanted = BitsOf(perm, metadata);
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & wanted.mask) == wanted.bits;
}

void Validator::ClassifyDirectory(const std::string& path, uint32_t perm, const RecordedMetadata& metadata) {
  if (!utils::DirectoryExists(path)) {
    if (debug_) {
      PrintLine(path + " does not exist");
    }
    AddFinding(path, KindFound(path, EntryType::kDirectory, Difference::kBits), Repair::kCreateDirectory);
  } else if (!OwnerAndXattrsMatch(path, metadata)) {
    if (debug_) {
      PrintLine("Incorrect owner or attributes for " + path);
    }
    AddFinding(path, Difference::kAttributes, Repair::kDirectoryAttributes);
    NoteLinkedEntry(path);
  } else if (!BitsMatch(path, perm, metadata)) {
    if (debug_) {
      PrintLine("Incorrect permissions for " + path);
    }
    AddFinding(path, Difference::kBits, Repair::kDirectoryBits);
    NoteLinkedEntry(path);
  }
}

void Validator::ClassifyFile(const std::string& path, uint32_t perm, const std::string& sha1sum, uint32_t size,
                             const RecordedMetadata& metadata, bool shared, bool namesListed) {
  if (!utils::FileExists(path)) {
    if (debug_) {
      PrintLine(path + " does not exist");
    }
    AddFileToWrite(path, KindFound(path, EntryType::kFile, Difference::kContent));
    AddExtraSpace(size);
    PrintLine(path + " requires " + std::to_string(size) + " bytes.");
    return;
  }
  // A file with names it must not have keeps its inode through a chmod or
  // chown, and its other names with it: only a new file separates them.
  if (!shared && VerifyFileHash(path, sha1sum, debug_)) {
    Finding* change = nullptr;
    if (!OwnerAndXattrsMatch(path, metadata)) {
      if (debug_) {
        PrintLine("Incorrect owner or attributes for " + path);
      }
      change = AddFinding(path, Difference::kAttributes, Repair::kFileAttributes);
    } else if (!BitsMatch(path, perm, metadata)) {
      if (debug_) {
        PrintLine(path + "has the incorrect permissions");
      }
      change = AddFinding(path, Difference::kBits, Repair::kFileBits);
    }
    if (change != nullptr) {
      change->seen.otherNamesAllowed = namesListed;
      NoteLinkedEntry(path);
    }
    return;
  }
  if (debug_) {
    PrintLine(path + (shared ? " shares its inode with another name and must be replaced" : " must be replaced"));
  }
  AddFileToWrite(path, Difference::kContent);
  uint32_t currentSize = 0;
  if (shared) {
    // The old content stays with the other names: the new one needs all its room.
    AddExtraSpace(size);
    PrintLine(path + " requires " + std::to_string(size) + " bytes.");
  } else if (!utils::FileSize(path, currentSize)) {
    PrintLine("Unable to find file size for " + path);
    AddExtraSpace(size);
    PrintLine(path + " requires " + std::to_string(size) + " bytes.");
  } else if (currentSize < size) {
    uint32_t growth = size - currentSize;
    AddExtraSpace(growth);
    PrintLine(path + " requires " + std::to_string(growth) + " extra bytes.");
  }
}

void Validator::NoteLinkedEntry(const std::string& path) {
  struct stat at {};
  struct stat reached {};
  if (::lstat(path.c_str(), &at) == 0 && S_ISLNK(at.st_mode) && ::stat(path.c_str(), &reached) == 0) {
    linkedEntries_.insert(path);
  }
}

void Validator::AddFileToWrite(const std::string& path, Difference kind) {
  AddFinding(path, kind, Repair::kWriteFile);
  oldCopiesHeld_ = std::max(oldCopiesHeld_, OldCopyBytes(path));
}

bool Validator::ClassifyHardLink(const std::string& path, const std::string& file) {
  // lstat: a symbolic link to file is not another name of it.
  struct stat linkStatus {};
  struct stat fileStatus {};
  if (::lstat(path.c_str(), &linkStatus) == 0 && ::lstat(file.c_str(), &fileStatus) == 0 &&
      S_ISREG(linkStatus.st_mode) && linkStatus.st_dev == fileStatus.st_dev && linkStatus.st_ino == fileStatus.st_ino) {
    return true;
  }
  if (debug_) {
    PrintLine(path + " is not linked to " + file);
  }
  // Never written with content of its own: it needs no room.
  if (Finding* link = AddFinding(path, KindFound(path, EntryType::kFile, Difference::kHardLink), Repair::kMakeHardLink);
      link != nullptr) {
    link->seen = SeenFileOf(file);
  }
  return false;
}

void Validator::ClassifyLink(const std::string& path, const std::string& target, const RecordedMetadata& metadata) {
  if (!utils::LinkExists(path, debug_)) {
    if (debug_) {
      PrintLine("Attempting to create " + path);
    }
    AddFinding(path, KindFound(path, EntryType::kLink, Difference::kLinkTarget), Repair::kCreateLink);
  } else if (!utils::VerifyLink(path, target, debug_)) {
    if (debug_) {
      PrintLine("Incorrect link target for " + path);
    }
    AddFinding(path, Difference::kLinkTarget, Repair::kCreateLink);
  } else if (metadata.uid || metadata.gid) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !OwnerMatches(status, metadata)) {
      if (debug_) {
        PrintLine("Incorrect owner for " + path);
      }
      AddFinding(path, Difference::kAttributes, Repair::kLinkAttributes);
    }
  }
}

}  // namespace norv::upgrader
