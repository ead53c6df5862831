#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/fdio.h"
#include "common/safe_path.h"
#include "common/temporary_names.h"

namespace norv::io {
namespace {

constexpr int kNameAttempts = 100;

// Where the target's directory is, for messages: the target's own text up to
// its last slash, so a relative target gives a relative temporary path.
std::string TemporaryPath(const std::string& targetPath, const std::string& tempName) {
  const std::string path = targetPath.substr(0, targetPath.find('\0'));  // as the system reads it
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + tempName;
}

// Opens the target's directory and sweeps the target's leftover temporaries.
bool PrepareDirectory(const std::string& targetPath, UniqueFd& directory, std::string& leaf) {
  if (!targetPath.empty() && targetPath.back() == '/') {
    errno = EINVAL;  // no file name to put beside
    return false;
  }
  if (!OpenParentDirectory(targetPath, directory, leaf)) {
    return false;
  }
  RemoveLeftoverTemporaries(directory.Get(), leaf);
  return true;
}

// Calls create(name) with fresh temporary names for leaf until one does not
// exist yet. create returns false with errno set; only EEXIST retries.
template <typename Create>
bool CreateUnique(const std::string& leaf, Create create, std::string& tempName) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = TemporaryNameFor(leaf);
    if (create(candidate)) {
      tempName = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;  // errno is still EEXIST
}

// Removes a temporary name that will not be renamed; errno is kept.
void RemoveKeepingErrno(int directory, const std::string& name) {
  const int savedErrno = errno;
  ::unlinkat(directory, name.c_str(), 0);
  errno = savedErrno;
}

}  // namespace

AtomicFile::~AtomicFile() { Abandon(); }

bool AtomicFile::Create(const std::string& targetPath, mode_t mode) {
  Abandon();
  UniqueFd directory;
  std::string leaf;
  if (!PrepareDirectory(targetPath, directory, leaf)) {
    return false;
  }
  UniqueFd fd;
  std::string tempName;
  auto create = [&](const std::string& candidate) {
    fd = OpenAt(directory.Get(), candidate, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, mode);
    return fd.Valid();
  };
  if (!CreateUnique(leaf, create, tempName)) {
    return false;
  }
  fd_ = std::move(fd);
  directory_ = std::move(directory);
  targetPath_ = targetPath;
  leaf_ = std::move(leaf);
  tempPath_ = TemporaryPath(targetPath, tempName);
  tempName_ = std::move(tempName);
  return true;
}

bool AtomicFile::Write(const void* data, size_t count) {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  return WriteFull(fd_.Get(), data, count);
}

bool AtomicFile::SetOwnerAndMode(uid_t owner, gid_t group, mode_t mode) {
  if (fd_.Valid()) {
    return io::SetOwnerAndMode(fd_.Get(), owner, group, mode);
  }
  UniqueFd reopened;
  return OpenTemporary(reopened) && io::SetOwnerAndMode(reopened.Get(), owner, group, mode);
}

bool AtomicFile::OpenTemporary(UniqueFd& file) const {
  if (tempName_.empty()) {
    errno = EBADF;
    return false;
  }
  UniqueFd fd = OpenAt(directory_.Get(), tempName_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.Valid()) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;  // not what Create made
    return false;
  }
  file = std::move(fd);
  return true;
}

bool AtomicFile::TargetStatus(struct stat& status) const {
  if (!directory_.Valid()) {
    errno = EBADF;
    return false;
  }
  return ::fstatat(directory_.Get(), leaf_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// I1, I4: data synced, renamed over the target, then the directory synced.
bool AtomicFile::Commit(bool durable) {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  if (durable && !SyncFd(fd_.Get())) {
    Abandon();
    return false;
  }
  if (!Close() || !Rename()) {
    return false;
  }
  return !durable || SyncFd(directory_.Get());
}

bool AtomicFile::Close() {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  // A failing close can be the first report of a lost write (NFS, quotas).
  // EINTR is not one: on Linux the descriptor is closed either way.
  if (::close(fd_.Release()) != 0 && errno != EINTR) {
    Abandon();
    return false;
  }
  return true;
}

bool AtomicFile::Rename() {
  if (fd_.Valid() || tempName_.empty()) {
    errno = EBADF;  // still open, or nothing kept
    return false;
  }
  if (::renameat(directory_.Get(), tempName_.c_str(), directory_.Get(), leaf_.c_str()) != 0) {
    Abandon();
    return false;
  }
  tempName_.clear();
  tempPath_.clear();
  return true;
}

void AtomicFile::Abandon() {
  int savedErrno = errno;
  fd_.Reset();
  if (!tempName_.empty()) {
    ::unlinkat(directory_.Get(), tempName_.c_str(), 0);
    tempName_.clear();
    tempPath_.clear();
  }
  errno = savedErrno;
}

namespace {

// Makes the directory that holds path's last component, when it is missing.
bool MakeDirectoryOf(const std::string& path) {
  UniqueFd parent;
  std::string leaf;
  if (!OpenParentDirectory(DirectoryOf(path), parent, leaf)) {
    return false;
  }
  if (::mkdirat(parent.Get(), leaf.c_str(), 0755) != 0) {
    return errno == EEXIST;  // made meanwhile: kept as it is
  }
  // Exactly 0755 whatever the umask, set on what the name holds now.
  const UniqueFd made = OpenAt(parent.Get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return made.Valid() && ::fchmod(made.Get(), 0755) == 0;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  AtomicFile file;
  bool created = file.Create(path, mode);
  if (!created && errno == ENOENT) {
    created = MakeDirectoryOf(path) && file.Create(path, mode);
  }
  return created && file.SetOwnerAndMode(static_cast<uid_t>(-1), static_cast<gid_t>(-1), mode) &&
         file.Write(content.data(), content.size()) && file.Commit(true);
}

bool ReplaceWithSymlink(const std::string& path, const std::string& target, uid_t owner, gid_t group) {
  UniqueFd directory;
  std::string leaf;
  if (!PrepareDirectory(path, directory, leaf)) {
    return false;
  }
  std::string tempName;
  auto create = [&](const std::string& candidate) {
    return ::symlinkat(target.c_str(), directory.Get(), candidate.c_str()) == 0;
  };
  if (!CreateUnique(leaf, create, tempName)) {
    return false;
  }
  const bool changeOwner = owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1);
  if ((changeOwner && ::fchownat(directory.Get(), tempName.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0) ||
      ::renameat(directory.Get(), tempName.c_str(), directory.Get(), leaf.c_str()) != 0) {
    RemoveKeepingErrno(directory.Get(), tempName);
    return false;
  }
  return true;
}

bool ReplaceWithHardLink(const std::string& path, const std::string& existing, const struct stat* expected) {
  UniqueFd sourceDirectory;
  std::string sourceLeaf;
  struct stat source {};
  if (!OpenParentDirectory(existing, sourceDirectory, sourceLeaf) ||
      ::fstatat(sourceDirectory.Get(), sourceLeaf.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!S_ISREG(source.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (expected != nullptr && (source.st_dev != expected->st_dev || source.st_ino != expected->st_ino)) {
    errno = ESTALE;  // another file renamed over existing
    return false;
  }
  UniqueFd directory;
  std::string leaf;
  if (!PrepareDirectory(path, directory, leaf)) {
    return false;
  }
  std::string tempName;
  auto create = [&](const std::string& candidate) {
    // No AT_SYMLINK_FOLLOW: a link swapped in at existing is linked as
    // itself, and the identity check below refuses it.
    return ::linkat(sourceDirectory.Get(), sourceLeaf.c_str(), directory.Get(), candidate.c_str(), 0) == 0;
  };
  if (!CreateUnique(leaf, create, tempName)) {
    return false;
  }
  struct stat made {};
  if (::fstatat(directory.Get(), tempName.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    RemoveKeepingErrno(directory.Get(), tempName);
    return false;
  }
  if (made.st_dev != source.st_dev || made.st_ino != source.st_ino) {
    ::unlinkat(directory.Get(), tempName.c_str(), 0);
    errno = EAGAIN;  // existing was swapped since it was looked at
    return false;
  }
  if (::renameat(directory.Get(), tempName.c_str(), directory.Get(), leaf.c_str()) != 0) {
    RemoveKeepingErrno(directory.Get(), tempName);
    return false;
  }
  // A rename between two names of one inode does nothing: the temporary
  // name would stay.
  if (::fstatat(directory.Get(), tempName.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && made.st_ino == source.st_ino) {
    ::unlinkat(directory.Get(), tempName.c_str(), 0);
  }
  return SyncFd(directory.Get());
}

}  // namespace norv::io
