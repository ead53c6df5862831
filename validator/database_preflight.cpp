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

// The refusal of the row: logged, shown, and kept in why.
bool Refuse(const std::string& reason, std::string& why) {
  Log(LOG_ERR, "Refusing the database: %s\n", reason.c_str());
  PrintLine("Refusing the database: " + reason);
  why = reason;
  return false;
}

}  // namespace

bool PreflightDatabase(sqlite3* db, std::vector<std::string>& deviceRecords, std::string& why) {
  RecordedSchema schema;
  Statement scan;
  if (!ReadRecordedSchema(db, schema) || !PrepareStatement(db, PathScan(schema).c_str(), scan)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  LinkAncestors ancestors(db);
  std::vector<std::string> records;
  for (;;) {
    const int rc = sqlite3_step(scan.get());
    if (rc == SQLITE_DONE) {
      break;
    }
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
      return false;
    }
    const std::string table = ColumnText(scan.get(), 0);
    const std::string type = ColumnText(scan.get(), 2);
    if (type == "null") {
      continue;  // reads as an empty path, which never matches: pending, harmless
    }
    const std::string path = ColumnText(scan.get(), 1);
    const std::string row = table + " row " + Shown(path);
    if (type != "text") {
      return Refuse(row + ": its path is stored as " + type + ", not text", why);
    }
    if (const std::string problem = PathProblem(path); !problem.empty()) {
      return Refuse(row + ": the path " + problem, why);
    }
    std::string link;
    if (!ancestors.Find(path, link)) {
      why = sqlite3_errmsg(db);
      return false;
    }
    if (!link.empty()) {
      return Refuse(row + ": lies beneath " + Shown(link) + ", which the links table makes a link", why);
    }

    const bool hasOther = sqlite3_column_type(scan.get(), 3) != SQLITE_NULL;
    const std::string other = hasOther ? ColumnText(scan.get(), 3) : std::string();
    bool othersRecords = false;
    if (hasOther && table == "links") {
      if (ColumnText(scan.get(), 4) != "text") {
        return Refuse(row + ": its target is not text", why);
      }
      if (std::string problem = other.empty() ? "is empty" : Unholdable(other); !problem.empty()) {
        return Refuse(row + ": the target " + problem, why);
      }
    } else if (hasOther) {  // a hard link's file: a path like any other
      if (ColumnText(scan.get(), 4) != "text") {
        return Refuse(row + ": its file is not text", why);
      }
      if (const std::string problem = PathProblem(other); !problem.empty()) {
        return Refuse(row + ": its file " + problem, why);
      }
      if (!ancestors.Find(other, link)) {
        why = sqlite3_errmsg(db);
        return false;
      }
      if (!link.empty()) {
        return Refuse(row + ": its file lies beneath " + Shown(link) + ", which the links table makes a link", why);
      }
      othersRecords = InDeviceRecords(other);
    }
    if (InDeviceRecords(path) || othersRecords || (table == "links" && AboveDeviceRecords(path))) {
      records.push_back(path);
    }
  }
  deviceRecords = std::move(records);
  return true;
}

}  // namespace norv::upgrader
