/*
 * Walks from an upload path to the regular file behind it, following each symbolic link by hand so
 * that its owner can be checked before its target is used. Each round opens the parent directory,
 * looks at the entry through that descriptor, then opens the file, stops, or goes on with the
 * link's target. The package descriptor is set only on kOpened, and the reason only on kRefused.
 */
#include "driver/upload_entry.h"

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
  // The name may have been replaced since it was looked at, so device and inode are compared after
  // opening. O_NONBLOCK keeps a FIFO put there meanwhile from blocking the open.
  io::UniqueFd opened = io::OpenAt(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (!opened.Valid() || ::fstat(opened.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino) {
    return false;
  }
  package = std::move(opened);
  return true;
}

}  // namespace

UploadEntry OpenUploadEntry(const std::string& path, io::UniqueFd& package, std::string& reason) {
  std::string current = path;
  for (int links = 0;; ++links) {
    io::UniqueFd parent;
    std::string leaf;
    if (!io::OpenParentDirectory(current, parent, leaf)) {
      if (errno != EPERM) {
        return UploadEntry::kSkipped;
      }
      reason = "a symbolic link on the way to " + current + " is not owned by root";
      return UploadEntry::kRefused;
    }
    // O_PATH with O_NOFOLLOW gives a descriptor for the entry itself, even a link, without opening
    // its content.
    const io::UniqueFd entry = io::OpenAt(parent.Get(), leaf, O_PATH | O_NOFOLLOW);
    struct stat st {};
    if (!entry.Valid() || ::fstat(entry.Get(), &st) != 0) {
      return UploadEntry::kSkipped;
    }
    if (S_ISREG(st.st_mode)) {
      return OpenSameRegularFile(parent.Get(), leaf, st, package) ? UploadEntry::kOpened : UploadEntry::kSkipped;
    }
    if (!S_ISLNK(st.st_mode)) {
      return UploadEntry::kSkipped;
    }
    if (!io::TrustedLinkOwner(st.st_uid)) {
      const std::string owner = "uid " + std::to_string(st.st_uid) + ", not by root";
      reason = links == 0 ? "a symbolic link owned by " + owner
                          : "the symbolic link " + current + " it leads to is owned by " + owner;
      return UploadEntry::kRefused;
    }
    std::string target;
    // Eight links are followed and a ninth ends the walk. The empty name reads the link held by
    // the descriptor, the one whose owner was just checked.
    if (links == kMaxLinks || !io::ReadLinkAt(entry.Get(), "", target) || target.empty()) {
      return UploadEntry::kSkipped;
    }
    // A relative target counts from the link's own directory: /tmp/a pointing to b/c leads to
    // /tmp/b/c.
    current = target[0] == '/' ? target : io::DirectoryOf(current) + "/" + target;
  }
}

}  // namespace norv::upgrader
