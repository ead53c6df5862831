#include "tools/read/package_diff.h"

#include <cstdio>
#include <utility>

#include "format/database_schema.h"
#include "format/package_facts.h"
#include "format/sqlite_handles.h"
#include "tools/read/package_database_reader.h"

namespace norv::tools {
namespace {

// Result columns of every query: path, perm, sha1sum, size, length(file),
// target, uid, gid, mode; NULL where the table has none.
std::string Query(sqlite3* db, const char* table, const char* perm, const char* fileColumns, const char* target) {
  const bool owner = HasColumn(db, table, format::kUidColumn) && HasColumn(db, table, format::kGidColumn);
  const bool mode = HasColumn(db, table, format::kModeColumn);
  return std::string("SELECT path, ") + perm + ", " + fileColumns + ", " + target + ", " +
         (owner ? "uid, gid" : "NULL, NULL") + ", " + (mode ? "mode" : "NULL") + " FROM " + table + ";";
}

bool ReadTable(sqlite3* db, const std::string& path, char kind, const std::string& sql, DiffTree& tree,
               std::string& error) {
  format::Statement statement;
  if (!PrepareQuery(db, path, sql.c_str(), statement, error)) {
    return false;
  }
  sqlite3_stmt* row = statement.get();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
    DiffEntry entry;
    entry.kind = kind;
    entry.perm = sqlite3_column_int64(row, 1);
    entry.sha1 = ColumnString(row, 2);
    entry.size = sqlite3_column_int64(row, 3);
    entry.stored = sqlite3_column_int64(row, 4);
    entry.target = ColumnString(row, 5);
    entry.hasOwner = sqlite3_column_type(row, 6) != SQLITE_NULL && sqlite3_column_type(row, 7) != SQLITE_NULL;
    entry.uid = sqlite3_column_int64(row, 6);
    entry.gid = sqlite3_column_int64(row, 7);
    entry.hasMode = sqlite3_column_type(row, 8) != SQLITE_NULL;
    entry.mode = sqlite3_column_int64(row, 8);
    tree[ColumnString(row, 0)] = std::move(entry);
  }
  if (rc != SQLITE_DONE) {
    error = path + ": not a readable package database: " + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

const char* KindName(char kind) { return kind == 'd' ? "dir" : kind == 'l' ? "link" : "file"; }

std::string Octal(int64_t value) {
  char text[24];
  (void)std::snprintf(text, sizeof text, "%llo", static_cast<unsigned long long>(value));
  return text;
}

std::string Owner(const DiffEntry& entry) { return std::to_string(entry.uid) + ":" + std::to_string(entry.gid); }

// "N bytes, S stored", or a warning when the row has no content to write.
std::string Content(const DiffEntry& entry) {
  if (entry.stored == kStoredElsewhere) {
    return std::to_string(entry.size) + " bytes, stored with other files' content";
  }
  if (entry.stored == 0) {
    return std::to_string(entry.size) + " bytes, NO CONTENT (a delta for another base)";
  }
  return std::to_string(entry.size) + " bytes, " + std::to_string(entry.stored) + " stored";
}

// The content bytes a file's own row carries.
uint64_t CarriedBytes(const DiffEntry& entry) {
  return entry.stored == kStoredElsewhere ? 0 : static_cast<uint64_t>(entry.stored);
}

// What a new entry is, as its added line shows it.
std::string Described(const DiffEntry& entry) {
  std::string text = entry.kind == 'l' ? "-> " + entry.target : "perm " + Octal(entry.perm);
  if (entry.kind == 'f') {
    text += ", " + Content(entry);
  }
  if (entry.hasOwner) {
    text += ", owner " + Owner(entry);
  }
  return text;
}

// The differences of an entry of the same kind on both sides; empty when
// the upgrade leaves it as it is.
std::vector<std::string> Changes(const DiffEntry& was, const DiffEntry& now) {
  std::vector<std::string> changes;
  if (now.kind == 'f' && (was.sha1 != now.sha1)) {
    changes.push_back("content, " + Content(now));
  }
  if (now.kind == 'l' && was.target != now.target) {
    changes.push_back("target " + was.target + " -> " + now.target);
  }
  if (now.kind != 'l' && was.perm != now.perm) {
    changes.push_back("perm " + Octal(was.perm) + " -> " + Octal(now.perm));
  }
  // The low nine bits are perm's; the mode adds set-ID and sticky bits.
  if (was.hasMode && now.hasMode && (was.mode & 07000) != (now.mode & 07000)) {
    changes.push_back("mode " + Octal(was.mode) + " -> " + Octal(now.mode));
  }
  if (now.hasOwner && (!was.hasOwner || was.uid != now.uid || was.gid != now.gid)) {
    changes.push_back("owner " + (was.hasOwner ? Owner(was) : std::string("unrecorded")) + " -> " + Owner(now));
  }
  return changes;
}

struct Counts {
  uint64_t dirs = 0;
  uint64_t files = 0;
  uint64_t links = 0;
  void Add(char kind) { ++(kind == 'd' ? dirs : kind == 'l' ? links : files); }
  [[nodiscard]] uint64_t Total() const { return dirs + files + links; }
  [[nodiscard]] std::string Text() const {
    return std::to_string(Total()) + " (" + std::to_string(dirs) + " dirs, " + std::to_string(files) + " files, " +
           std::to_string(links) + " links)";
  }
};

// The rows of oldTree that newTree lacks: removed when removed names them,
// else left on the device.
void ListDropped(const DiffTree& oldTree, const DiffTree& newTree, const std::set<std::string>& removed,
                 DiffReport& report, Counts& gone, Counts& kept) {
  for (const auto& [path, was] : oldTree) {
    if (newTree.count(path) != 0) {
      continue;
    }
    if (removed.count(path) != 0) {
      gone.Add(was.kind);
      report.lines.push_back(std::string("removed ") + KindName(was.kind) + " " + path +
                             (was.kind == 'd' ? " (the validator removes it when nothing else is left in it)"
                                              : " (the validator removes it)"));
    } else {
      kept.Add(was.kind);
      report.lines.push_back(std::string("unlisted ") + KindName(was.kind) + " " + path +
                             " (the upgrade leaves it on the device: the validator removes nothing)");
    }
  }
}

// The removed paths and the thin fact of a marked database of version 2.
bool ReadDelta(sqlite3* db, const std::string& path, DiffDelta& delta, std::string& error) {
  format::Statement mark;
  if (!PrepareQuery(db, path,
                    "SELECT (SELECT application_id FROM pragma_application_id),"
                    " (SELECT user_version FROM pragma_user_version);",
                    mark, error)) {
    return false;
  }
  if (sqlite3_step(mark.get()) != SQLITE_ROW || sqlite3_column_int64(mark.get(), 0) != format::kApplicationId ||
      sqlite3_column_int64(mark.get(), 1) < 2) {
    return true;
  }
  DiffDelta read;
  format::PackageFacts facts;
  std::string why;
  if (!format::ReadPackageFacts(db, facts, why)) {
    error = path + ": not a readable package database: " + why;
    return false;
  }
  read.thin = facts.Thin();
  if (HasColumn(db, format::kRemovedTable, format::kPathColumn)) {
    format::Statement rows;
    if (!PrepareQuery(db, path, format::kScanRemoved, rows, error)) {
      return false;
    }
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
      read.removed.insert(ColumnString(rows.get(), 0));
    }
  }
  delta = std::move(read);
  return true;
}

}  // namespace

void MergeThinRows(const DiffTree& oldTree, const DiffDelta& delta, DiffTree& thinRows) {
  for (const auto& [path, entry] : oldTree) {
    if (delta.removed.count(path) == 0) {
      thinRows.emplace(path, entry);  // a row the delta lists stays as it is
    }
  }
}

bool ReadDiffTree(const std::string& path, DiffTree& tree, std::string& error, DiffDelta* delta) {
  format::Connection db;
  if (!OpenReadOnlyDatabase(path, db, error)) {
    return false;
  }
  DiffTree read;
  // A row whose content is kept once for many rows has an empty blob of its own.
  const bool storedOnce = HasColumn(db.get(), format::kSharedContentTable, format::kPathColumn) &&
                          HasColumn(db.get(), format::kGroupedFilesTable, format::kPathColumn);
  const std::string files =
      storedOnce ? "sha1sum, size, CASE WHEN length(file) = 0 AND (path IN (SELECT path FROM shared_content) OR"
                   " path IN (SELECT path FROM grouped_files)) THEN -1 ELSE length(file) END"
                 : "sha1sum, size, length(file)";
  if (!ReadTable(db.get(), path, 'd', Query(db.get(), "dirs", "perm", "NULL, NULL, NULL", "NULL"), read, error) ||
      !ReadTable(db.get(), path, 'f', Query(db.get(), "files", "perm", files.c_str(), "NULL"), read, error) ||
      !ReadTable(db.get(), path, 'l', Query(db.get(), "links", "0", "NULL, NULL, NULL", "target"), read, error) ||
      (delta != nullptr && !ReadDelta(db.get(), path, *delta, error))) {
    return false;
  }
  tree = std::move(read);
  return true;
}

DiffReport DiffTrees(const DiffTree& oldTree, const DiffTree& newTree, const std::set<std::string>& removed) {
  DiffReport report;
  Counts added;
  Counts changed;
  Counts kept;
  Counts gone;
  uint64_t unchanged = 0;
  uint64_t writes = 0;
  uint64_t storedBytes = 0;
  uint64_t noContent = 0;
  for (const auto& [path, now] : newTree) {
    auto old = oldTree.find(path);
    const bool sameKind = old != oldTree.end() && old->second.kind == now.kind;
    const bool writesContent = now.kind == 'f' && (!sameKind || old->second.sha1 != now.sha1);
    if (writesContent) {
      ++writes;
      storedBytes += CarriedBytes(now);
      noContent += now.stored == 0 ? 1 : 0;
    }
    if (!sameKind) {
      added.Add(now.kind);
      std::string line = std::string("added ") + KindName(now.kind) + " " + path + " " + Described(now);
      if (old != oldTree.end()) {
        line += std::string(" (was a ") + KindName(old->second.kind) + ")";
      }
      report.lines.push_back(line);
      continue;
    }
    const std::vector<std::string> changes = Changes(old->second, now);
    if (changes.empty()) {
      ++unchanged;
      continue;
    }
    changed.Add(now.kind);
    std::string line = std::string("changed ") + KindName(now.kind) + " " + path + " ";
    for (size_t i = 0; i < changes.size(); ++i) {
      line += (i == 0 ? "" : "; ") + changes[i];
    }
    report.lines.push_back(line);
  }
  ListDropped(oldTree, newTree, removed, report, gone, kept);
  report.summary = "Summary: " + added.Text() + " added, " + changed.Text() + " changed, " + std::to_string(unchanged) +
                   " unchanged, " + (gone.Total() != 0 ? gone.Text() + " removed, " : std::string()) + kept.Text() +
                   " no longer listed but kept; " + std::to_string(writes) + " files to write, " +
                   std::to_string(storedBytes) + " content bytes carried";
  if (noContent != 0) {
    report.summary += "; " + std::to_string(noContent) +
                      " of them without content: the device would refuse this upgrade (NEW is a delta for another "
                      "base)";
  }
  return report;
}

}  // namespace norv::tools
