/*
 * Loads public keys from a folder and finds them by identifier. LoadKeyFolder opens the folder
 * once and does everything else relative to that descriptor, so the folder whose owner it checks
 * is the one it lists and reads from. Faults of the folder itself end the load, while faults of a
 * single entry only skip that entry. Results are gathered in locals and moved out at the end, so a
 * failed load leaves the caller's ring as it was.
 */
#include "signature/key_ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fdio.h"
#include "common/safe_path.h"
#include "common/unique_dir.h"

namespace norv::signature {
namespace {

// A PEM public key is well below this; a bigger file is no key.
constexpr size_t kMaxKeyFileSize = size_t{64} * 1024;

// Why a file or folder of the key folder is not root's alone, or "".
std::string OwnerFault(const struct stat& st) {
  if (st.st_uid != 0) {
    return "not owned by root";
  }
  // Mode 0644 passes; 0664 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by group or others";
  }
  return "";
}

bool ListEntries(int folder, std::vector<std::string>& names) {
  // The directory stream takes over the descriptor it is given and closes it, so it gets a
  // duplicate; folder must stay open for reading the key files afterwards.
  const int listing = ::dup(folder);
  if (listing < 0) {
    return false;
  }
  io::UniqueDir dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> found;
  // readdir returns null both at the end and on error. Only errno tells them apart, so it is
  // cleared before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      found.push_back(name);
    }
  }
  if (errno != 0) {
    return false;
  }
  // The system lists entries in no fixed order. Sorting makes the ring and the skipped list come
  // out the same on each load.
  std::sort(found.begin(), found.end());
  names = std::move(found);
  return true;
}

// Why the entry is no file to read a key from, or "". The entry is looked
// at before it is opened, so that no device or FIFO is ever opened.
std::string EntryFault(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return "a symbolic link";
  }
  return S_ISREG(st.st_mode) ? "" : "not a regular file";
}

bool ReadKeyFile(int folder, const std::string& name, std::string& text, std::string& reason) {
  reason = EntryFault(folder, name);
  if (!reason.empty()) {
    return false;
  }
  // The entry may have been replaced since EntryFault looked at it. O_NOFOLLOW refuses a link,
  // O_NONBLOCK keeps the open from hanging on a FIFO, and the fstat below repeats the type check
  // on the file actually opened.
  const io::UniqueFd fd = io::OpenAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    reason = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return false;
  }
  reason = !S_ISREG(st.st_mode) ? "not a regular file" : OwnerFault(st);
  // A file of exactly 65536 bytes is still accepted. The check also bounds the buffer allocated
  // below.
  if (reason.empty() && static_cast<uint64_t>(st.st_size) > kMaxKeyFileSize) {
    reason = "larger than 64 KiB";
  }
  if (!reason.empty()) {
    return false;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = io::ReadFull(fd.Get(), content.data(), content.size());
  if (got < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // The file may have shrunk since fstat, so the text is cut to the bytes really read.
  content.resize(static_cast<size_t>(got));
  text = std::move(content);
  return true;
}

}  // namespace

// Returns the first match if a key was added twice. The pointer refers into keys_, so it must not
// be used after an Add, which may move the elements, or after the ring is gone.
const PublicKey* KeyRing::Find(const uint8_t (&id)[kSha256Size]) const {
  for (const PublicKey& key : keys_) {
    if (std::memcmp(key.id, id, kSha256Size) == 0) {
      return &key;
    }
  }
  return nullptr;
}

KeyFolder LoadKeyFolder(const std::string& folder, KeyRing& ring, std::vector<SkippedKey>& skipped,
                        std::string& reason) {
  io::UniqueFd directory;
  if (!io::OpenDirectoryNoFollow(folder, directory)) {
    if (errno == ENOENT) {
      return KeyFolder::kAbsent;
    }
    reason = folder + ": " + std::strerror(errno);
    return KeyFolder::kUnusable;
  }
  struct stat st {};
  std::vector<std::string> names;
  if (::fstat(directory.Get(), &st) != 0 || !ListEntries(directory.Get(), names)) {
    reason = folder + ": " + std::strerror(errno);
    return KeyFolder::kUnusable;
  }
  const std::string fault = OwnerFault(st);
  if (!fault.empty()) {
    reason = folder + ": " + fault;
    return KeyFolder::kUnusable;
  }
  KeyRing loaded;
  std::vector<SkippedKey> passedOver;
  for (const std::string& name : names) {
    std::string text;
    std::string why;
    PublicKey key;
    if (!ReadKeyFile(directory.Get(), name, text, why) || !ParsePublicKey(text, key, why)) {
      // One bad file does not keep the other keys from loading. If all are bad, the result is
      // still kLoaded with an empty ring, which differs from kAbsent.
      passedOver.push_back({folder + "/" + name, why});
    } else {
      loaded.Add(std::move(key));
    }
  }
  ring = std::move(loaded);
  skipped = std::move(passedOver);
  return KeyFolder::kLoaded;
}

}  // namespace norv::signature
