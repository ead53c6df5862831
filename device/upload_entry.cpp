#include "device/upload_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fdio.h"
#include "common/safe_path.h"

namespace norv::upgrader {
namespace {

// Links followed from the entry to the package; an upload is never deeper.
constexpr int kMaxLinks = 8;

// Opens leaf in parent for reading when it is still the regular file seen.
bool OpenSameRegularFile(int parent, const std::string& leaf, const struct stat& seen, io::UniqueFd& package) {
  io::UniqueFd opened = io::OpenAt(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (!opened.Valid() || ::fstat(opened.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino) {
    return false;
  }
  package = std::move(opened);
  return true;
}

// What the entry at a path along the chain is.
enum class Step { kOpened, kSkipped, kRefused, kFollowed };

std::string NotRootsLink(const std::string& path, uid_t owner, bool atTheEntry) {
  std::string reason = atTheEntry ? std::string("a symbolic link") : "the symbolic link " + path + " it leads to is";
  reason += " owned by uid ";
  reason += std::to_string(owner);
  reason += ", not by root";
  return reason;
}

// Opens the regular file at current, or replaces current by the target of
// the trusted link there (kFollowed).
Step Examine(std::string& current, bool atTheEntry, io::UniqueFd& package, std::string& reason) {
  io::UniqueFd parent;
  std::string leaf;
  if (!io::OpenParentDirectory(current, parent, leaf)) {
    if (errno != EPERM) {
      return Step::kSkipped;
    }
    reason = "a symbolic link on the way to " + current;
    reason += " is not owned by root";
    return Step::kRefused;
  }
  const io::UniqueFd entry = io::OpenAt(parent.Get(), leaf, O_PATH | O_NOFOLLOW);
  struct stat st {};
  if (!entry.Valid() || ::fstat(entry.Get(), &st) != 0) {
    return Step::kSkipped;
  }
  if (S_ISREG(st.st_mode)) {
    return OpenSameRegularFile(parent.Get(), leaf, st, package) ? Step::kOpened : Step::kSkipped;
  }
  if (!S_ISLNK(st.st_mode)) {
    return Step::kSkipped;
  }
  // Nothing is written or changed through a link another user owns, nor
  // read as the package.
  if (!io::TrustedLinkOwner(st.st_uid)) {
    reason = NotRootsLink(current, st.st_uid, atTheEntry);
    return Step::kRefused;
  }
  std::string target;
  if (!io::ReadLinkAt(entry.Get(), "", target) || target.empty()) {
    return Step::kSkipped;
  }
  current = target[0] == '/' ? target : io::DirectoryOf(current) + "/" + target;
  return Step::kFollowed;
}

}  // namespace

UploadEntry OpenUploadEntry(const std::string& path, io::UniqueFd& package, std::string& reason) {
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    switch (Examine(current, links == 0, package, reason)) {
      case Step::kOpened:
        return UploadEntry::kOpened;
      case Step::kRefused:
        return UploadEntry::kRefused;
      case Step::kSkipped:
        return UploadEntry::kSkipped;
      case Step::kFollowed:
        break;
    }
  }
  return UploadEntry::kSkipped;
}

}  // namespace norv::upgrader
