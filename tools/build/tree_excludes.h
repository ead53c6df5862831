#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/build/skipped_entries.h"

namespace norv::tools {

// Paths of device-local state, which no image may carry: the device's own
// records, the contents of the run-time and kernel folders, and files each
// device makes for itself (its identity, host keys, random seed).
[[nodiscard]] const std::vector<std::string>& DefaultExcludes();

// The pattern in the form the walk matches: an fnmatch(3) pattern with
// FNM_PATHNAME on a device path, starting with '/', without trailing '/'.
// False with error set when it does not start with '/' or names the root.
[[nodiscard]] bool NormalExcludePattern(const std::string& pattern, std::string& normal, std::string& error);

// False with error set unless every pattern is in that form.
[[nodiscard]] bool CheckExcludePatterns(const std::vector<std::string>& patterns, std::string& error);

// Decides, entry by entry in walk order, which are left out of the
// database (an entry left out is not entered: a folder goes with all it
// holds), counting them for the warnings at the end.
class TreeExcludes {
 public:
  // patterns are in normal form (NormalExcludePattern); withDefaults adds
  // DefaultExcludes().
  TreeExcludes(bool withDefaults, const std::vector<std::string>& patterns);

  // True when a pattern matches devicePath; the first pattern given wins
  // over the defaults, so that the warning tells which one acted.
  [[nodiscard]] bool LeftOut(const std::string& devicePath);

  // One warning for the defaults and one for the given patterns, each
  // naming the first entry left out and counting the others, and one per
  // given pattern that matched no entry (a mistyped path).
  void Warn(const std::function<void(const std::string& message)>& warn) const;

 private:
  struct Pattern {
    std::string text;
    size_t literalPrefix = 0;  // characters before the first wildcard or escape
    bool isDefault = false;
    bool used = false;
  };
  std::vector<Pattern> patterns_;
  SkippedEntries leftOut_;
};

}  // namespace norv::tools
