/*
 * Groups entries that cannot be stored by the text of their kind, then reports each group in one
 * message. Add keeps the first path and a count, and Warn builds its lines from those.
 */
#include "tools/build/skipped_entries.h"

namespace norv::tools {

void SkippedEntries::Add(const std::string& hostPath, const char* kind) {
  for (Group& known : kinds_) {
    if (known.name == kind) {
      ++known.count;
      return;
    }
  }
  kinds_.push_back(Group{kind, hostPath, 1});
}

void SkippedEntries::Warn(const std::function<void(const std::string& message)>& warn) const {
  Warn(warn, [](const std::string& kind) { return "a " + kind + " cannot be stored"; });
}

void SkippedEntries::Warn(const std::function<void(const std::string& message)>& warn,
                          const std::function<std::string(const std::string& kind)>& reason) const {
  if (!warn) {
    return;
  }
  for (const Group& kind : kinds_) {
    // The first entry is named itself: a count of 3 gives " and 2 more of that kind".
    const std::string more =
        kind.count > 1 ? " and " + std::to_string(kind.count - 1) + " more of that kind" : std::string();
    warn("skipping " + kind.firstPath + more + ": " + reason(kind.name));
  }
}

}  // namespace norv::tools
