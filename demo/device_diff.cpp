/*
 * Sorts the changes a run left behind into named kinds by comparing each one with what stood at
 * its path before. Both public functions go through DiffChanges and differ only in the lambda that
 * fills a Before: one looks on disk at the staged tree or the machine's root, the other at an
 * earlier run's result. Classify then names the difference. The host files are read during the
 * diff, so they must still exist at that time.
 */
#include "demo/device_diff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/host_files.h"

namespace norv::demo {
namespace {

using sandbox::DeviceChange;

// A staged or earlier version of one path, as the comparison needs it.
struct Before {
  bool exists = false;
  char kind = '?';
  uint32_t mode = 0;
  std::string linkTarget;
  std::string contentPath;  // host file holding the content, for 'f'
};

// The tests go from coarse to fine and the first match wins, so a change gets at most one kind: a
// file with new content and new bits counts only as "file rewritten". A null result means no
// difference.
const char* Classify(const DeviceChange& change, const Before& before, const std::string& newContentPath) {
  if (change.kind == 'w') {
    return "removed";
  }
  if (!before.exists) {
    switch (change.kind) {
      case 'f':
        return "file created";
      case 'd':
        return "directory created";
      case 'l':
        return "link created";
      default:
        return "other created";
    }
  }
  if (before.kind != change.kind) {
    switch (change.kind) {
      case 'f':
        return "replaced by a file";
      case 'l':
        return "replaced by a link";
      case 'd':
        return "replaced by a directory";
      default:
        return "replaced";
    }
  }
  if (change.kind == 'l') {
    // Links end here, so their mode bits are not compared.
    return before.linkTarget == change.linkTarget ? nullptr : "link retargeted";
  }
  if (change.kind == 'f' && sandbox::ReadIfPresent(before.contentPath) != sandbox::ReadIfPresent(newContentPath)) {
    return "file rewritten";
  }
  if ((before.mode & 0777) != (change.mode & 0777)) {
    return change.kind == 'd' ? "directory bits changed" : "file bits changed";
  }
  return nullptr;
}

bool Ignored(const std::vector<std::string>& ignore, const std::string& path) {
  return std::find(ignore.begin(), ignore.end(), path) != ignore.end();
}

}  // namespace

size_t DeviceDiff::Total() const {
  size_t total = 0;
  for (const auto& [kind, paths] : byKind) {
    total += paths.size();
  }
  return total;
}

namespace {

// The diff of result's changes, each against what describe(change, before)
// says stood there before; describe returns false for a change to leave out.
template <typename Describe>
DeviceDiff DiffChanges(const SandboxResult& result, const std::vector<std::string>& ignore, Describe describe) {
  DeviceDiff diff;
  for (const DeviceChange& change : result.changes) {
    Before before;
    if (Ignored(ignore, change.path) || !describe(change, before)) {
      continue;
    }
    if (const char* kind = Classify(change, before, result.ChangedCopy(change.path))) {
      diff.byKind[kind].push_back(change.path);
    }
  }
  return diff;
}

}  // namespace

DeviceDiff DiffAgainstStaged(const SandboxResult& result, const std::string& stagedTree,
                             const std::vector<std::string>& ignore) {
  return DiffChanges(result, ignore, [&stagedTree](const DeviceChange& change, Before& before) {
    // What was staged, or else what the machine's root (the overlay's lower
    // layer) holds at that path.
    std::string staged = stagedTree + change.path;
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) {
      staged = change.path;
    }
    // Asked again because staged may now name the fallback path. If this fails too, before.exists
    // stays false and anything but a removal counts as created.
    if (::lstat(staged.c_str(), &st) == 0) {
      before.exists = true;
      before.mode = st.st_mode & 07777;
      before.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : 'o';
      if (before.kind == 'l') {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t length = ::readlink(staged.c_str(), target.data(), target.size());
        // readlink adds no terminating zero and returns the length, or -1 on failure, so the
        // string is cut to that length or emptied.
        target.resize(length > 0 ? static_cast<size_t>(length) : 0);
        before.linkTarget = target;
      }
      before.contentPath = staged;
    }
    return true;
  });
}

DeviceDiff DiffAgainstRun(const SandboxResult& result, const SandboxResult& previous,
                          const std::vector<std::string>& ignore) {
  return DiffChanges(result, ignore, [&previous](const DeviceChange& change, Before& before) {
    const DeviceChange* earlier = previous.FindChange(change.path);
    // Without an earlier entry, before keeps its defaults, so a file here comes out as "file
    // created".
    if (earlier == nullptr) {
      return true;
    }
    before.exists = earlier->kind != 'w';
    before.kind = earlier->kind;
    before.mode = earlier->mode;
    before.linkTarget = earlier->linkTarget;
    before.contentPath = previous.ChangedCopy(change.path);
    // Gone in both runs is no difference. Without this test Classify would report "removed" again,
    // as it looks at 'w' before anything else.
    return !(earlier->kind == 'w' && change.kind == 'w');
  });
}

}  // namespace norv::demo
