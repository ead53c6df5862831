/*
 * Matches device paths against exclude patterns and keeps what the closing warnings need. Patterns
 * are brought to one form and checked before a TreeExcludes is built from them. LeftOut then marks
 * the pattern that matched and counts the path, and Warn reports from those marks and counts once
 * the walk is over.
 */
#include "tools/build/tree_excludes.h"

#include <fnmatch.h>

#include <utility>

namespace norv::tools {
namespace {

// These texts are the group keys given to SkippedEntries, and LeftOutReason picks its wording by
// comparing with the first.
constexpr const char kDefaultKind[] = "default";
constexpr const char kGivenKind[] = "--exclude";

std::string LeftOutReason(const std::string& kind) {
  return kind == kDefaultKind ? "device-local state is never part of an image (--no-default-excludes keeps it)"
                              : "left out by --exclude";
}

}  // namespace

const std::vector<std::string>& DefaultExcludes() {
  static const std::vector<std::string> defaults = {
      // The version record and the run record: the device makes the folder
      // when it first writes one, and an image must never replace them.
      "/var/lib/fwpilot",
      // Mount points and run-time folders: the folder itself stays a row.
      "/dev/*",
      "/proc/*",
      "/run/*",
      "/sys/*",
      "/tmp/*",
      // What each device makes for itself at its first boot.
      "/etc/machine-id",
      "/var/lib/dbus/machine-id",
      "/etc/ssh/ssh_host_*_key",
      "/etc/ssh/ssh_host_*_key.pub",
      "/etc/dropbear/dropbear_*_host_key",
      "/var/lib/systemd/random-seed",
  };
  return defaults;
}

bool NormalExcludePattern(const std::string& pattern, std::string& normal, std::string& error) {
  std::string text = pattern;
  // Stops at one character, so "/var/cache//" becomes "/var/cache", while "//" becomes "/" and is
  // refused below as the root.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  if (text.empty() || text.front() != '/') {
    error = "--exclude takes a pattern of paths on the device, starting with / (such as /var/cache/*): " + pattern;
    return false;
  }
  if (text == "/") {
    error = "--exclude / would leave out the whole tree";
    return false;
  }
  normal = std::move(text);
  return true;
}

bool CheckExcludePatterns(const std::vector<std::string>& patterns, std::string& error) {
  for (const std::string& pattern : patterns) {
    std::string normal;
    if (!NormalExcludePattern(pattern, normal, error)) {
      return false;
    }
    // Trailing slashes are all that NormalExcludePattern removes, so any difference here means the
    // pattern ended with one.
    if (normal != pattern) {
      error = "exclude pattern " + pattern;
      error += " ends with a /";
      return false;
    }
  }
  return true;
}

TreeExcludes::TreeExcludes(bool withDefaults, const std::vector<std::string>& patterns) {
  const auto add = [this](const std::string& text, bool isDefault) {
    // For "/etc/ssh/ssh_host_*_key" the first wildcard is at index 18, so literalPrefix is 18. A
    // backslash ends the prefix too, because fnmatch reads it as an escape and not as itself.
    patterns_.push_back(Pattern{text, text.find_first_of("*?[\\"), isDefault, false});
    if (patterns_.back().literalPrefix == std::string::npos) {
      // Without a wildcard the whole text is the prefix; fnmatch must still run, since
      // "/var/lib/fwpilot2" also begins with "/var/lib/fwpilot".
      patterns_.back().literalPrefix = text.size();
    }
  };
  for (const std::string& pattern : patterns) {
    add(pattern, false);
  }
  if (withDefaults) {
    for (const std::string& pattern : DefaultExcludes()) {
      add(pattern, true);
    }
  }
}

bool TreeExcludes::LeftOut(const std::string& devicePath) {
  for (Pattern& pattern : patterns_) {
    // Most paths differ in the literal part: fnmatch is not asked then.
    if (devicePath.compare(0, pattern.literalPrefix, pattern.text, 0, pattern.literalPrefix) != 0 ||
        ::fnmatch(pattern.text.c_str(), devicePath.c_str(), FNM_PATHNAME) != 0) {
      continue;
    }
    pattern.used = true;
    // The device path goes in, so the warning names the entry as the patterns see it.
    leftOut_.Add(devicePath, pattern.isDefault ? kDefaultKind : kGivenKind);
    return true;
  }
  return false;
}

void TreeExcludes::Warn(const std::function<void(const std::string& message)>& warn) const {
  if (!warn) {
    return;
  }
  leftOut_.Warn(warn, LeftOutReason);
  for (const Pattern& pattern : patterns_) {
    // Defaults that matched nothing stay silent, as a tree need not hold such paths.
    if (!pattern.isDefault && !pattern.used) {
      warn("--exclude " + pattern.text +
           " matched no entry of the tree (none is there, or all are below a folder left out already)");
    }
  }
}

}  // namespace norv::tools
