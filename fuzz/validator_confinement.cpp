/*
 * Keeps paths and link targets inside the root by string work and database updates alone; no file
 * is touched here. Confine and MakeSafeTarget rework raw strings while the input is read. Once the
 * rows are stored, NeutraliseLinks counts with NameCounts where each name occurs and rewrites the
 * targets that HarmlessLink refuses, and CheckConfinement then applies the same tests to the final
 * rows. Whether a link is harmless depends on all paths and targets together, so a row added or
 * changed later makes the earlier verdicts void.
 */
#include "fuzz/validator_confinement.h"

#include <algorithm>
#include <map>
#include <set>

#include "format/database_schema.h"
#include "fuzz/fuzz_support.h"

namespace norv::fuzz::validator {
namespace {

// Components split at '/' and at NUL, so that a cut at a NUL byte cannot
// make one either.
std::vector<std::string> Pieces(const std::string& text) {
  // Empty components are dropped and "." is kept: "a//b", a NUL and "c" give a, b and c.
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == '/' || c == '\0') {
      if (!piece.empty()) {
        pieces.push_back(piece);
      }
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) {
    pieces.push_back(piece);
  }
  return pieces;
}

bool HasDotDot(const std::string& text) {
  // Whole components are compared, so names such as "a..b" or "..." are not hits.
  const std::vector<std::string> pieces = Pieces(text);
  return std::find(pieces.begin(), pieces.end(), "..") != pieces.end();
}

// Replaces every ".." component with "_.", keeping every other byte.
std::string WithoutDotDot(const std::string& text) {
  std::string result = text;
  size_t start = 0;
  // Runs one step past the end to close the last component. "a/../b" becomes "a/_./b": the length
  // stays the same, so the indexes stay valid during the edit.
  for (size_t i = 0; i <= result.size(); ++i) {
    if (i == result.size() || result[i] == '/' || result[i] == '\0') {
      if (i - start == 2 && result[start] == '.' && result[start + 1] == '.') {
        result[start] = '_';
      }
      start = i + 1;
    }
  }
  return result;
}

// A link target that resolves inside the directory holding the link.
bool SafeTarget(const std::string& target) {
  std::string view = CView(target);
  return (view.empty() || view[0] != '/') && !HasDotDot(view);
}

// The slash after the root matters: with root "/t/r", the path "/t/r2/x" is refused. The prefix is
// judged on the part before a NUL, but ".." is looked for in the whole string, which is the
// stricter test.
bool Contained(const std::string& path, const std::string& root) {
  std::string view = CView(path);
  if (!view.empty() && view[0] == '/' && view.compare(0, root.size() + 1, root + "/") != 0) {
    return false;
  }
  return !HasDotDot(path);
}

// The components of a path below the root: the names it looks up inside it.
std::vector<std::string> PiecesBelowRoot(const std::string& path, const std::string& root) {
  const std::string rootSlash = root + "/";
  // The root's own folders are left out. Otherwise a link that shares a name with one of them
  // would look used by every absolute path.
  if (path.compare(0, rootSlash.size(), rootSlash) == 0) {
    return Pieces(path.substr(rootSlash.size()));
  }
  return Pieces(path);
}

// The name a link made at path ends up with: the last component of what the
// system sees. "" or "." make no link.
std::string LinkName(const std::string& path) {
  std::string view = CView(path);
  size_t slash = view.rfind('/');
  return slash == std::string::npos ? view : view.substr(slash + 1);
}

// The link names that may be resolved through: every component below the
// root of every distinct path, and of every target. A path string given
// twice acts on one name, so it counts once.
std::map<std::string, int> NameCounts(const std::vector<StoredRow>& stored, const std::vector<Row>& rows,
                                      const std::string& root) {
  std::map<std::string, int> counts;
  auto add = [&](const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      ++counts[piece];
    }
  };
  // A set, because a path usually occurs both in the database and in the input's rows and should
  // count once. Targets are added for each row.
  std::set<std::string> paths;
  for (const StoredRow& row : stored) {
    paths.insert(row.path);
    add(Pieces(row.target));
  }
  // The input's rows count as well: BuildTree uses their paths even when the table is absent or
  // the row was refused as a duplicate.
  for (const Row& row : rows) {
    if (row.path.type == Value::kText || row.path.type == Value::kBlob) {
      paths.insert(row.path.bytes);
    }
    if (row.setup.kind == Setup::kLink) {
      add(Pieces(row.setup.contentOrTarget));
    }
  }
  for (const std::string& path : paths) {
    add(PiecesBelowRoot(path, root));
  }
  return counts;
}

// True when a link at path with this target can never be resolved through.
bool HarmlessLink(const StoredRow& row, const std::map<std::string, int>& counts) {
  if (SafeTarget(row.target)) {
    return true;
  }
  std::string name = LinkName(row.path);
  if (name.empty() || name == ".") {
    return true;  // no link is made
  }
  auto found = counts.find(name);
  // Takes off the link's own path. Example: path "a/x" with target "/x" counts x twice, so others
  // starts at 1 and the loop lowers it to 0, which is harmless. A further path "x/y" would leave
  // 1, and the link would be refused.
  int others = (found == counts.end() ? 0 : found->second) - 1;
  // Its own target's components were counted too.
  for (const std::string& piece : Pieces(row.target)) {
    if (piece == name) {
      --others;
    }
  }
  return others <= 0;
}

}  // namespace

// Without a NUL, find gives npos and the whole string is returned.
std::string CView(const std::string& text) { return text.substr(0, text.find('\0')); }

// ".." is replaced first. Then, in relative form, "/a" becomes "./a" and an empty path stays
// empty; otherwise the root goes in front, where a doubled slash does no harm.
std::string Confine(const std::string& raw, bool relative, const std::string& root) {
  std::string path = WithoutDotDot(raw);
  if (relative) {
    return !path.empty() && path[0] == '/' ? "." + path : path;
  }
  return root + "/" + path;
}

// The result always passes SafeTarget: "/../etc" becomes "/_./etc" and then "./_./etc".
std::string MakeSafeTarget(const std::string& target) {
  std::string view = WithoutDotDot(CView(target));
  return !view.empty() && view[0] == '/' ? "." + view : view;
}

// With root "/r", "a//./b/" gives "/r/a/b". It works on text only: links are not resolved and ".."
// is kept, so it suits paths from which ".." is already gone.
std::string Canonical(const std::string& path, const std::string& root) {
  std::string view = CView(path);
  std::string absolute = !view.empty() && view[0] == '/' ? view : root + "/" + view;
  std::string result;
  size_t start = 0;
  for (size_t i = 0; i <= absolute.size(); ++i) {
    if (i == absolute.size() || absolute[i] == '/') {
      std::string piece = absolute.substr(start, i - start);
      if (!piece.empty() && piece != ".") {
        result += "/" + piece;
      }
      start = i + 1;
    }
  }
  return result;
}

// The slash test keeps "/r/ab" from counting as below "/r/a". A path is not below itself.
bool IsBelow(const std::string& path, const std::string& ancestor) {
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '/';
}

std::vector<StoredRow> ReadBack(sqlite3* db, const Options& options) {
  std::vector<StoredRow> stored;
  const std::string kPath = format::kPathColumn;
  const std::string kSelects[] = {
      "SELECT rowid, " + kPath + " FROM " + format::kDirsTable + ";",
      "SELECT rowid, " + kPath + " FROM " + format::kFilesTable + ";",
      "SELECT rowid, " + kPath + ", " + format::kTargetColumn + " FROM " + format::kLinksTable + ";",
  };
  for (int table = 0; table < 3; ++table) {
    if (!options.hasTable[table]) {
      continue;
    }
    format::Statement select = Prepare(db, kSelects[table]);
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      StoredRow row{static_cast<Table>(table), sqlite3_column_int64(select.get(), 0), ColumnText(select.get(), 1),
                    std::string()};
      if (table == kLinks) {
        // The type is asked for before ColumnText, since reading a blob as text may convert the
        // value and the type is unreliable after that.
        row.targetIsBlob = sqlite3_column_type(select.get(), 2) == SQLITE_BLOB;
        row.target = ColumnText(select.get(), 2);
      }
      stored.push_back(row);
    }
  }
  return stored;
}

void NeutraliseLinks(sqlite3* db, const Options& options, const std::vector<Row>& rows, const std::string& root) {
  // Repeats because a rewrite can create new names: "../x" becomes "_./x", and a link named "_."
  // that was harmless until now may no longer be. It ends because a rewritten target passes
  // SafeTarget, so no link is changed twice.
  for (;;) {
    std::vector<StoredRow> stored = ReadBack(db, options);
    std::map<std::string, int> counts = NameCounts(stored, rows, root);
    bool changed = false;
    for (const StoredRow& row : stored) {
      if (row.table != kLinks || HarmlessLink(row, counts)) {
        continue;
      }
      format::Statement update = Prepare(db, std::string("UPDATE ") + format::kLinksTable + " SET " +
                                                 format::kTargetColumn + " = ?1 WHERE rowid = ?2;");
      std::string safe = MakeSafeTarget(row.target);
      // Bound as the type it was read as, so blob targets are still tested as blobs.
      Bind(update.get(), 1, Text(safe, row.targetIsBlob ? Value::kBlob : Value::kText));
      sqlite3_bind_int64(update.get(), 2, row.rowid);
      FUZZ_CHECK(sqlite3_step(update.get()) == SQLITE_DONE);
      changed = true;
    }
    if (!changed) {
      return;
    }
  }
}

void CheckConfinement(const std::vector<StoredRow>& stored, const std::vector<Row>& rows, const std::string& root) {
  std::map<std::string, int> counts = NameCounts(stored, rows, root);
  for (const StoredRow& row : stored) {
    FUZZ_CHECK_MSG(Contained(row.path, root), "harness let out " + row.path);
    if (row.table == kLinks) {
      FUZZ_CHECK_MSG(HarmlessLink(row, counts), "harness let " + row.path + " point to " + row.target);
    }
  }
  // BuildTree works from these rows and not from the database, so they are checked separately.
  for (const Row& row : rows) {
    if (row.path.type == Value::kText || row.path.type == Value::kBlob) {
      FUZZ_CHECK(Contained(row.path.bytes, root));
    }
    if (row.setup.kind == Setup::kLink) {
      // No exception for unused names here: these links are on disk before the passes start.
      FUZZ_CHECK(SafeTarget(row.setup.contentOrTarget));
    }
  }
}

}  // namespace norv::fuzz::validator
