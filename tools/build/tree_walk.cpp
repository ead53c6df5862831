/*
 * Walks a directory tree depth first and reports each entry to a visitor. Walk reads and sorts all
 * names of a directory before handling the first, so no directory stays open during the recursion.
 * Each entry gets a host path for system calls and a device path for the visitor, and a false
 * result from either side unwinds the whole recursion.
 */
#include "tools/build/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/fdio.h"
#include "common/unique_dir.h"

namespace norv::tools {
namespace {

// Avoids a doubled slash: "/" and "etc" give "/etc".
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') {
    return directory + name;
  }
  return directory + "/" + name;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

const char* SkippedKind(mode_t mode) {
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  if (S_ISFIFO(mode)) {
    return "FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  return "file of unknown type";
}

// Names in a directory, sorted bytewise. Unless followLink is set, a link
// that took the directory's place since it was examined is not followed.
bool ListDirectory(const std::string& directory, bool followLink, std::vector<std::string>& names, std::string& error) {
  // With O_NOFOLLOW a link at this path makes the open fail, which ends the walk with an error.
  norv::io::UniqueFd fd = norv::io::Open(directory, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW));
  if (!fd.Valid()) {
    error = ErrnoText("cannot open directory " + directory);
    return false;
  }
  // The descriptor changes owner only if this succeeds. On failure fd still holds it; after
  // success, keeping it in fd as well would close it twice.
  norv::io::UniqueDir listing(::fdopendir(fd.Get()));
  if (!listing) {
    error = ErrnoText("cannot list directory " + directory);
    return false;
  }
  fd.Release();  // now owned by the listing

  std::vector<std::string> found;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        error = ErrnoText("cannot list directory " + directory);
        return false;
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found.emplace_back(entry->d_name);
    }
  }
  std::sort(found.begin(), found.end());
  names = std::move(found);
  return true;
}

bool ReadLinkText(const std::string& path, size_t sizeHint, std::string& target, std::string& error) {
  // One byte more than expected lets a complete read leave room. The minimum of 64 covers links
  // whose lstat size is reported as 0.
  std::string buffer(std::max<size_t>(sizeHint + 1, 64), '\0');
  for (;;) {
    ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      error = ErrnoText("cannot read link " + path);
      return false;
    }
    // readlink cuts a long text without an error, so a full buffer may be incomplete: 100 bytes in
    // a buffer of 101 are complete, 101 are read again with 202.
    if (static_cast<size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<size_t>(got));
      target = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);  // the link grew since lstat
  }
}

// Visits everything below hostDirectory, whose device path is
// deviceDirectory ("" for the root).
bool Walk(const std::string& hostDirectory, const std::string& deviceDirectory, TreeVisitor& visitor,
          std::string& error) {
  std::vector<std::string> names;
  const bool isRoot = deviceDirectory.empty();
  if (!ListDirectory(hostDirectory, isRoot, names, error)) {
    return false;
  }
  // For the root this is "/", so device paths begin with a slash.
  const std::string devicePrefix = deviceDirectory + "/";
  for (const std::string& name : names) {
    TreeEntry entry;
    entry.hostPath = JoinPath(hostDirectory, name);
    entry.devicePath = devicePrefix + name;
    // Asked before lstat, so an excluded entry that cannot be examined does not stop the walk.
    if (visitor.LeftOut(entry.devicePath)) {
      continue;
    }
    if (::lstat(entry.hostPath.c_str(), &entry.st) != 0) {
      error = ErrnoText("cannot examine " + entry.hostPath);
      return false;
    }
    bool ok = true;
    if (S_ISDIR(entry.st.st_mode)) {
      // The contents are walked only if the visitor accepted the directory itself.
      ok = visitor.Directory(entry) && Walk(entry.hostPath, entry.devicePath, visitor, error);
    } else if (S_ISREG(entry.st.st_mode)) {
      ok = visitor.File(entry);
    } else if (S_ISLNK(entry.st.st_mode)) {
      std::string target;
      if (!ReadLinkText(entry.hostPath, static_cast<size_t>(entry.st.st_size), target, error)) {
        return false;
      }
      ok = visitor.Link(entry, target);
    } else {
      visitor.Skipped(entry, SkippedKind(entry.st.st_mode));
    }
    // Here error is set only if a nested Walk failed to list or examine something; a refusal by
    // the visitor leaves it alone.
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool WalkTree(const std::string& root, TreeVisitor& visitor, std::string& error) {
  return Walk(root, "", visitor, error);
}

}  // namespace norv::tools
