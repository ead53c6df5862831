#include "common/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/fdio.h"

namespace norv::io {
namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// O_PATH: walking needs no read permission on the directories passed through.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// The components of path, without empty ones and ".".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  return parts;
}

// Where a walk of path begins: "/" for an absolute path, else directory.
UniqueFd StartOf(const std::string& path, int directory) {
  return path.compare(0, 1, "/") == 0 ? OpenAt(AT_FDCWD, "/", kWalkFlags) : OpenAt(directory, ".", kWalkFlags);
}

// After an open of name in directory failed with openErrno: when name is a
// symbolic link that may be followed, counts it against linksLeft and reads
// its target. The link is looked at before and after it is read, so that
// the owner checked is the owner of the text read. False with errno set
// otherwise: openErrno when name is no link, EPERM for a link of another
// user, ELOOP past the limit.
bool ReadTrustedLink(int directory, const std::string& name, int openErrno, int& linksLeft, std::string& target) {
  struct stat link {};
  if ((openErrno != ENOTDIR && openErrno != ELOOP) ||
      ::fstatat(directory, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    errno = openErrno;
    return false;
  }
  if (!TrustedLinkOwner(link.st_uid)) {
    errno = EPERM;
    return false;
  }
  if (--linksLeft < 0) {
    errno = ELOOP;
    return false;
  }
  std::string read;
  struct stat again {};
  if (!ReadLinkAt(directory, name, read) || ::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (again.st_dev != link.st_dev || again.st_ino != link.st_ino) {
    errno = EAGAIN;  // swapped while it was read
    return false;
  }
  target = std::move(read);
  return true;
}

// Walks path from directory; result is an O_PATH descriptor of where it ends.
bool Walk(int directory, const std::string& path, int& linksLeft, UniqueFd& result) {
  UniqueFd current = StartOf(path, directory);
  if (!current.Valid()) {
    return false;
  }
  for (const std::string& part : Components(path)) {
    UniqueFd next = OpenAt(current.Get(), part, kWalkFlags);
    if (!next.Valid()) {
      std::string target;
      if (!ReadTrustedLink(current.Get(), part, errno, linksLeft, target) ||
          !Walk(current.Get(), target, linksLeft, next)) {
        return false;
      }
    }
    current = std::move(next);
  }
  result = std::move(current);
  return true;
}

// Turns the O_PATH descriptor of a walk's end into one that can be read,
// synced and listed.
bool Reopen(const UniqueFd& walked, UniqueFd& directory) {
  UniqueFd opened = OpenAt(walked.Get(), ".", O_RDONLY | O_DIRECTORY);
  if (!opened.Valid()) {
    return false;
  }
  directory = std::move(opened);
  return true;
}

// A path reaches the system as a C string: whatever follows an embedded NUL
// is not part of it. Every walk works on that same text, so that it names
// the file the path-based checks (stat, lstat) look at.
std::string AsTheSystemSeesIt(const std::string& path) { return path.substr(0, path.find('\0')); }

bool SplitLeaf(const std::string& fullPath, std::string& directoryPart, std::string& leaf) {
  const std::string path = AsTheSystemSeesIt(fullPath);
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  if (slash == std::string::npos) {
    directoryPart = ".";
  } else {
    directoryPart = slash == 0 ? "/" : path.substr(0, slash);
  }
  leaf = std::move(name);
  return true;
}

// Moves opened into file when it is a regular file; EINVAL otherwise.
bool KeepRegularFile(UniqueFd& opened, UniqueFd& file) {
  struct stat st {};
  if (::fstat(opened.Get(), &st) != 0) {
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  file = std::move(opened);
  return true;
}

// Opens path from directory with flags and O_NOFOLLOW; a symbolic link as
// its last component is followed when its owner is trusted.
bool OpenFollowingTrusted(int directory, const std::string& path, int flags, int& linksLeft, UniqueFd& result) {
  std::string directoryPart;
  std::string leaf;
  UniqueFd walked;
  if (!SplitLeaf(path, directoryPart, leaf)) {
    // "/", "..": no link to follow at the end, and only a directory.
    if ((flags & O_DIRECTORY) == 0 || !Walk(directory, AsTheSystemSeesIt(path), linksLeft, walked)) {
      return false;
    }
    return Reopen(walked, result);
  }
  if (!Walk(directory, directoryPart, linksLeft, walked)) {
    return false;
  }
  UniqueFd opened = OpenAt(walked.Get(), leaf, flags | O_NOFOLLOW);
  if (opened.Valid()) {
    result = std::move(opened);
    return true;
  }
  std::string target;
  if (!ReadTrustedLink(walked.Get(), leaf, errno, linksLeft, target)) {
    return false;
  }
  return OpenFollowingTrusted(walked.Get(), target, flags, linksLeft, result);
}

}  // namespace

bool ReadLinkAt(int directory, const std::string& name, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      return false;
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// I2: only links of root or of this user are ever followed.
bool TrustedLinkOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

bool OpenParentDirectory(const std::string& path, UniqueFd& parent, std::string& leaf) {
  std::string directoryPart;
  std::string name;
  if (!SplitLeaf(path, directoryPart, name)) {
    return false;
  }
  int linksLeft = kMaxLinks;
  UniqueFd walked;
  UniqueFd opened;
  if (!Walk(AT_FDCWD, directoryPart, linksLeft, walked) || !Reopen(walked, opened)) {
    return false;
  }
  parent = std::move(opened);
  leaf = std::move(name);
  return true;
}

bool OpenParentFollowingNoLink(const std::string& path, UniqueFd& parent, std::string& leaf) {
  std::string directoryPart;
  std::string name;
  if (!SplitLeaf(path, directoryPart, name)) {
    return false;
  }
  UniqueFd walked = StartOf(directoryPart, AT_FDCWD);
  for (const std::string& part : Components(directoryPart)) {
    if (!walked.Valid()) {
      return false;
    }
    // ".." would leave the path's own folders; a link fails with ELOOP.
    if (part == "..") {
      errno = EINVAL;
      return false;
    }
    walked = OpenAt(walked.Get(), part, kWalkFlags);
  }
  UniqueFd opened;
  if (!walked.Valid() || !Reopen(walked, opened)) {
    return false;
  }
  parent = std::move(opened);
  leaf = std::move(name);
  return true;
}

bool OpenDirectoryNoFollow(const std::string& path, UniqueFd& directory) {
  std::string directoryPart;
  std::string name;
  int linksLeft = kMaxLinks;
  UniqueFd walked;
  if (!SplitLeaf(path, directoryPart, name)) {
    // "/", ".", ".." and trailing slashes name no link to refuse: walk it all.
    const std::string whole = AsTheSystemSeesIt(path);
    if (whole.empty() || !Walk(AT_FDCWD, whole, linksLeft, walked)) {
      return false;
    }
    return Reopen(walked, directory);
  }
  if (!Walk(AT_FDCWD, directoryPart, linksLeft, walked)) {
    return false;
  }
  UniqueFd opened = OpenAt(walked.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened.Valid()) {
    return false;
  }
  directory = std::move(opened);
  return true;
}

bool OpenRegularFileNoFollow(const std::string& path, UniqueFd& file) {
  UniqueFd parent;
  std::string leaf;
  if (!OpenParentDirectory(path, parent, leaf)) {
    return false;
  }
  UniqueFd opened = OpenAt(parent.Get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  return opened.Valid() && KeepRegularFile(opened, file);
}

bool OpenDirectoryFollowingTrusted(const std::string& path, UniqueFd& directory) {
  int linksLeft = kMaxLinks;
  return OpenFollowingTrusted(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, linksLeft, directory);
}

bool OpenRegularFileFollowingTrusted(const std::string& path, UniqueFd& file) {
  int linksLeft = kMaxLinks;
  UniqueFd opened;
  return OpenFollowingTrusted(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, linksLeft, opened) &&
         KeepRegularFile(opened, file);
}

}  // namespace norv::io
