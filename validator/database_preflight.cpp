#include "validator/database_preflight.h"

#include <syslog.h>

#include <climits>
#include <cstddef>
#include <string>
#include <utility>

#include "format/database_schema.h"
#include "validator/log.h"
#include "validator/path_lookup.h"
#include "validator/recorded_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

// Whether a links row has exactly this path.
constexpr char kLinkAt[] = "SELECT 1 FROM links WHERE path = ?1 LIMIT 1;";

// Bytes of a path shown in a message: enough to tell it, not a whole 4 KiB.
constexpr size_t kShownBytes = 96;

// Every path the database names, one row each: the table, the path and the
// type SQLite stores it as, and a second text the row names (a link's target,
// a hard link's file) with its type, NULL where there is none.
std::string PathScan(const RecordedSchema& schema) {
  std::string sql =
      "SELECT 'dirs', path, typeof(path), NULL, NULL FROM dirs"
      " UNION ALL SELECT 'files', path, typeof(path), NULL, NULL FROM files"
      " UNION ALL SELECT 'links', path, typeof(path), target, typeof(target) FROM links";
  if (schema.xattrs) {
    sql += " UNION ALL SELECT 'xattrs', path, typeof(path), NULL, NULL FROM xattrs";
  }
  if (schema.hardlinks) {
    sql += " UNION ALL SELECT 'hardlinks', path, typeof(path), file, typeof(file) FROM hardlinks";
  }
  return sql + ";";
}

std::string Shown(const std::string& path) {
  const std::string visible = path.substr(0, path.find('\0'));
  return visible.size() <= kShownBytes ? visible : visible.substr(0, kShownBytes) + "...";
}

// Why the system could not hold text as a path (or, for a target, as a
// link's content); empty when it can.
std::string Unholdable(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return "holds a NUL byte";
  }
  if (text.size() >= PATH_MAX) {
    return "is " + std::to_string(text.size()) + " bytes long, and at most " + std::to_string(PATH_MAX - 1) + " fit";
  }
  return std::string();
}

// Why path is no absolute, normal path with components the system can hold;
// empty when it is one.
std::string PathProblem(const std::string& path) {
  std::string problem = Unholdable(path);
  if (!problem.empty()) {
    return problem;
  }
  if (path.empty() || path[0] != '/') {
    return "is not an absolute path";
  }
  if (path == "/") {
    return std::string();
  }
  for (size_t start = 1;;) {
    const size_t end = path.find('/', start);
    const size_t length = (end == std::string::npos ? path.size() : end) - start;
    const std::string component = path.substr(start, length);
    if (component.empty() || component == "." || component == "..") {
      return "is not a normal path (an empty, \".\" or \"..\" component, or a trailing \"/\")";
    }
    if (length > NAME_MAX) {
      return "has a component of " + std::to_string(length) + " bytes, and at most " + std::to_string(NAME_MAX) +
             " fit";
    }
    if (end == std::string::npos) {
      return std::string();
    }
    start = end + 1;
  }
}

// Whether path is the device's records folder or lies in it.
bool InDeviceRecords(const std::string& path) {
  const std::string folder = format::kDeviceRecordsFolder;
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether path is a folder above the device's records folder.
bool AboveDeviceRecords(const std::string& path) {
  const std::string folder = format::kDeviceRecordsFolder;
  return path.size() < folder.size() && folder.compare(0, path.size(), path) == 0 &&
         (path == "/" || folder[path.size()] == '/');
}

// Finds links rows above paths. The parent folder of the last path found
// clear is kept: its components need no second lookup, and rows come in
// folder order, so most paths cost one lookup or none.
class LinkAncestors {
 public:
  explicit LinkAncestors(sqlite3* db) : lookup_(db, kLinkAt) {}

  // False when the database fails. Otherwise true, with link a links row
  // above path (the highest not known to be clear), or empty when there is
  // none.
  [[nodiscard]] bool Find(const std::string& path, std::string& link) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    size_t known = 0;  // parent's bytes whose every folder is known to be no link
    while (known < parent.size() && known < clearParent_.size() && parent[known] == clearParent_[known]) {
      ++known;
    }
    const bool atBoundary = (known == parent.size() || parent[known] == '/') &&
                            (known == clearParent_.size() || clearParent_[known] == '/');
    if (!atBoundary) {
      known = parent.rfind('/', known);  // back to the last whole folder both share
      known = known == std::string::npos ? 0 : known;
    }
    for (size_t end = known + 1; end <= parent.size(); ++end) {
      if (end != parent.size() && parent[end] != '/') {
        continue;
      }
      bool found = false;
      if (!lookup_.Find(parent.substr(0, end), found)) {
        return false;
      }
      if (found) {
        link = parent.substr(0, end);
        return true;
      }
    }
    if (!parent.empty()) {
      clearParent_ = parent;
    }
    link.clear();
    return true;
  }

 private:
  PathLookup lookup_;
  std::string clearParent_;
};

// What a row of the scan names.
struct ScannedRow {
  std::string table;
  std::string path;
  std::string pathType;  // as SQLite stores it: "text", "null", "blob", ...
  bool hasOther = false;
  std::string other;  // a link's target, a hard link's file
  std::string otherType;
};

ScannedRow ReadRow(sqlite3_stmt* scan) {
  ScannedRow row;
  row.table = ColumnText(scan, 0);
  row.path = ColumnText(scan, 1);
  row.pathType = ColumnText(scan, 2);
  row.hasOther = sqlite3_column_type(scan, 3) != SQLITE_NULL;
  row.other = ColumnText(scan, 3);
  row.otherType = ColumnText(scan, 4);
  return row;
}

// Why path, told of as subject ("the path", "its file"), could not be
// carried out: refusal, or empty when it could. False when the database
// fails.
bool PathRefusal(LinkAncestors& ancestors, const std::string& subject, const std::string& path, std::string& refusal) {
  refusal.clear();
  if (const std::string problem = PathProblem(path); !problem.empty()) {
    refusal = subject;
    refusal += " ";
    refusal += problem;
    return true;
  }
  std::string link;
  if (!ancestors.Find(path, link)) {
    return false;
  }
  if (!link.empty()) {
    refusal = subject;
    refusal += " lies beneath ";
    refusal += Shown(link);
    refusal += ", which the links table makes a link";
  }
  return true;
}

// Why the row could not be carried out, or empty. False when the database
// fails.
bool RowRefusal(LinkAncestors& ancestors, const ScannedRow& row, std::string& refusal) {
  if (row.pathType != "text") {
    refusal = "its path is stored as " + row.pathType + ", not text";
    return true;
  }
  if (!PathRefusal(ancestors, "the path", row.path, refusal)) {
    return false;
  }
  if (!refusal.empty() || !row.hasOther) {
    return true;
  }
  const bool link = row.table == "links";
  if (row.otherType != "text") {
    refusal = link ? "its target is not text" : "its file is not text";
    return true;
  }
  if (!link) {
    return PathRefusal(ancestors, "its file", row.other, refusal);
  }
  const std::string problem = row.other.empty() ? "is empty" : Unholdable(row.other);
  refusal = problem.empty() ? std::string() : "the target " + problem;
  return true;
}

// Whether the row would touch the device's own records.
bool TouchesDeviceRecords(const ScannedRow& row) {
  if (row.table == "links") {
    return InDeviceRecords(row.path) || AboveDeviceRecords(row.path);
  }
  return InDeviceRecords(row.path) || (row.hasOther && InDeviceRecords(row.other));
}

// The refusal of the row: logged, shown, and kept in why.
bool Refuse(const ScannedRow& row, const std::string& refusal, std::string& why) {
  why = row.table;
  why += " row ";
  why += Shown(row.path);
  why += ": ";
  why += refusal;
  Log(LOG_ERR, "Refusing the database: %s\n", why.c_str());
  PrintLine("Refusing the database: " + why);
  return false;
}

}  // namespace

bool PreflightDatabase(sqlite3* db, bool withRecords, std::vector<std::string>& deviceRecords, std::string& why) {
  RecordedSchema schema;
  Statement scan;
  if ((withRecords && !ReadRecordedSchema(db, schema)) || !PrepareStatement(db, PathScan(schema).c_str(), scan)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  LinkAncestors ancestors(db);
  std::vector<std::string> records;
  for (int rc = sqlite3_step(scan.get()); rc != SQLITE_DONE; rc = sqlite3_step(scan.get())) {
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
      return false;
    }
    ScannedRow row = ReadRow(scan.get());
    if (row.pathType == "null") {
      continue;  // reads as an empty path, which never matches: pending, harmless
    }
    std::string refusal;
    if (!RowRefusal(ancestors, row, refusal)) {
      why = sqlite3_errmsg(db);
      return false;
    }
    if (!refusal.empty()) {
      return Refuse(row, refusal, why);
    }
    if (TouchesDeviceRecords(row)) {
      records.push_back(std::move(row.path));
    }
  }
  deviceRecords = std::move(records);
  return true;
}

}  // namespace norv::upgrader

namespace norv::upgrader {

bool PreflightRemoved(sqlite3* db, std::vector<std::string>& deviceRecords, std::string& why) {
  bool present = false;
  if (!IsPlainTable(db, format::kRemovedTable, present)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  if (!present) {
    return true;  // nothing to remove
  }
  Statement scan;
  if (!PrepareStatement(db, "SELECT path, typeof(path) FROM removed;", scan)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  std::vector<std::string> records;
  for (int rc = sqlite3_step(scan.get()); rc != SQLITE_DONE; rc = sqlite3_step(scan.get())) {
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
      return false;
    }
    ScannedRow row;
    row.table = format::kRemovedTable;
    row.path = ColumnText(scan.get(), 0);
    row.pathType = ColumnText(scan.get(), 1);
    if (row.pathType != "text") {
      return Refuse(row, "its path is stored as " + row.pathType + ", not text", why);
    }
    // "/" is a path every tree has; it can never go.
    const std::string problem = row.path == "/" ? std::string("is the root folder") : PathProblem(row.path);
    if (!problem.empty()) {
      return Refuse(row, "the path " + problem, why);
    }
    if (InDeviceRecords(row.path) || AboveDeviceRecords(row.path)) {
      records.push_back(std::move(row.path));
    }
  }
  Statement both;
  if (!PrepareStatement(db, format::kRemovedAndPresent, both)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  const int rc = sqlite3_step(both.get());
  if (rc == SQLITE_ROW) {
    ScannedRow row;
    row.table = format::kRemovedTable;
    row.path = ColumnText(both.get(), 0);
    return Refuse(row, "the path is also a row of the new tree; it cannot both go and stay", why);
  }
  if (rc != SQLITE_DONE) {
    why = sqlite3_errmsg(db);
    return false;
  }
  deviceRecords.insert(deviceRecords.end(), records.begin(), records.end());
  return true;
}

}  // namespace norv::upgrader
