#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/validator_input.h"

// Confinement of fuzz_validator (fuzz/README.md). The passes create, chmod,
// replace and link whatever paths the database names, so every path is made
// to stay inside the scratch root: text paths get the root in front, or are
// relative and resolved from the root as the working directory; ".."
// components are replaced. Link targets stay arbitrary, because the
// validator only writes them as link contents, except where a later
// operation could resolve a path through such a link: the target of a link
// whose name occurs anywhere else (in another path or in a target) is
// rewritten so that it cannot leave the root. After the database is built,
// every path and target is read back exactly as the validator reads it and
// checked against these rules before any pass runs.
namespace norv::fuzz::validator {

// The part of a string that system calls see.
[[nodiscard]] std::string CView(const std::string& text);
// A path inside the root: absolute under it, or relative to it.
[[nodiscard]] std::string Confine(const std::string& raw, bool relative, const std::string& root);
// A link target that resolves inside the directory holding the link.
[[nodiscard]] std::string MakeSafeTarget(const std::string& target);
// Absolute, without empty and "." components.
[[nodiscard]] std::string Canonical(const std::string& path, const std::string& root);
[[nodiscard]] bool IsBelow(const std::string& path, const std::string& ancestor);

// A row as the validator sees it.
struct StoredRow {
  Table table;
  int64_t rowid;
  std::string path;
  std::string target;
  bool targetIsBlob = false;
};

[[nodiscard]] std::vector<StoredRow> ReadBack(sqlite3* db, const Options& options);

// Rewrites the targets that could lead outside, until none is left.
void NeutraliseLinks(sqlite3* db, const Options& options, const std::vector<Row>& rows, const std::string& root);

// The last word before any pass runs: aborts on a breach of the rules.
void CheckConfinement(const std::vector<StoredRow>& stored, const std::vector<Row>& rows, const std::string& root);

}  // namespace norv::fuzz::validator
