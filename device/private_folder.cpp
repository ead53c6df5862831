/*
 * Creates a 0700 folder under a temporary name in the first listed parent that passes an ownership
 * and mode check, reads size-capped files, and removes such a folder with its files. The parent is
 * checked and the folder made through one open descriptor, so both steps concern the same
 * directory even if its path is renamed in between. No state is kept between calls: the path
 * written on success is what the caller passes on for reading and removal.
 */
#include "device/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fdio.h"
#include "common/safe_path.h"
#include "common/temporary_names.h"
#include "common/unique_dir.h"

namespace norv::upgrader {
namespace {

constexpr int kNameAttempts = 100;

// Nobody but root and this user can rename or remove entries of the parent.
bool SafeParent(int parent, std::string& reason) {
  struct stat info {};
  if (::fstat(parent, &info) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
  // In a sticky folder an entry can be renamed only by its owner, the folder's owner or root, so
  // mode 1777 passes while 0777 and 0775 do not.
  const bool othersMayRename = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
  if (!trustedOwner || othersMayRename) {
    reason = "other users may change it";
    return false;
  }
  return true;
}

// Makes the folder in parent under a fresh name.
bool MakeIn(int parent, std::string& name, std::string& reason) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = io::TemporaryNameFor("result");
    if (::mkdirat(parent, candidate.c_str(), 0700) == 0) {
      // Owner check and fchmod both act on this one descriptor, not on a name that is looked up
      // again.
      const io::UniqueFd made = io::OpenAt(parent, candidate, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      struct stat info {};
      // Exactly 0700 whatever the umask, and made by this user.
      if (made.Valid() && ::fstat(made.Get(), &info) == 0 && info.st_uid == ::geteuid() &&
          ::fchmod(made.Get(), 0700) == 0) {
        name = candidate;
        return true;
      }
      // Taken before unlinkat, which may overwrite errno.
      reason = std::strerror(errno);
      (void)::unlinkat(parent, candidate.c_str(), AT_REMOVEDIR);
      return false;
    }
    // Only a name already in use is worth another attempt; other errors give up on this parent.
    if (errno != EEXIST) {
      reason = std::strerror(errno);
      return false;
    }
  }
  reason = std::strerror(EEXIST);
  return false;
}

}  // namespace

// I5: a fresh 0700 folder in a parent no other user can rename entries of.
bool MakePrivateFolderIn(const char* const* parents, size_t count, std::string& folder, std::string& reason) {
  std::string why;
  for (size_t i = 0; i < count; ++i) {
    io::UniqueFd parent;
    std::string name;
    std::string failure;
    if (!io::OpenDirectoryNoFollow(parents[i], parent)) {
      failure = std::strerror(errno);
    } else if (SafeParent(parent.Get(), failure) && MakeIn(parent.Get(), name, failure)) {
      folder = std::string(parents[i]) + "/" + name;
      return true;
    }
    // Failures add up over the parents, as in "/a: Permission denied; /b: other users may change
    // it", and reach the caller only when no parent worked.
    why += (why.empty() ? "" : "; ") + std::string(parents[i]) + ": " + failure;
  }
  reason = why;
  return false;
}

// I5, I7: never through a link, and never more than limit bytes.
bool ReadPrivateFolderFile(const std::string& folder, const std::string& name, size_t limit, std::string& content,
                           std::string& reason) {
  return ReadCappedFile(folder + "/" + name, limit, content, reason);
}

bool ReadCappedFile(const std::string& path, size_t limit, std::string& content, std::string& reason) {
  io::UniqueFd file;
  if (!io::OpenRegularFileNoFollow(path, file)) {
    reason = errno == ENOENT ? "missing" : std::strerror(errno);
    return false;
  }
  // The extra byte reveals a file that is too large: with limit 10, reading 11 bytes means
  // refusal, while 10 bytes still pass. content is assigned only after that check.
  std::string text(limit + 1, '\0');
  const ssize_t got = io::ReadFull(file.Get(), text.data(), text.size());
  if (got < 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (static_cast<size_t>(got) > limit) {
    reason = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  text.resize(static_cast<size_t>(got));
  content = std::move(text);
  return true;
}

void RemovePrivateFolderAndFiles(const std::string& folder) {
  io::UniqueFd parent;
  std::string leaf;
  if (!io::OpenParentDirectory(folder, parent, leaf)) {
    return;
  }
  io::UniqueFd inside = io::OpenAt(parent.Get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (inside.Valid()) {
    // fdopendir takes the descriptor over; names are collected before removal.
    const io::UniqueDir listing(::fdopendir(inside.Get()));
    if (listing) {
      // After a successful fdopendir the listing closes the descriptor, so inside must let go of
      // it or it would be closed twice. The number stays usable for unlinkat while listing lives.
      const int fd = inside.Release();
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(listing.get())) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
          names.push_back(entryName);
        }
      }
      for (const std::string& entryName : names) {
        (void)::unlinkat(fd, entryName.c_str(), 0);
      }
    }
  }
  (void)::unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR);
}

}  // namespace norv::upgrader
