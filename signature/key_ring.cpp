/*
 * Loads a folder's public keys into a ring that is searched by key identifier. LoadKeyFolder opens
 * the folder once, and both the listing and the reading of each file go through that descriptor,
 * so they see the same folder even if its path changes meanwhile. One bad key file makes the whole
 * folder unusable, and ring is replaced only after every file has passed.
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

bool IsKeyName(const std::string& name) {
  constexpr char kSuffix[] = ".pem";
  constexpr size_t kSuffixSize = sizeof kSuffix - 1;
  // "a.pem" passes; ".pem", ".a.pem" and "a.PEM" do not.
  return name.size() > kSuffixSize && name[0] != '.' &&
         name.compare(name.size() - kSuffixSize, kSuffixSize, kSuffix) == 0;
}

bool ListKeyNames(int folder, std::vector<std::string>& names) {
  // The directory stream closes its descriptor when it goes, so it gets a duplicate and folder
  // stays open for ReadKeyFile.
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
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsKeyName(entry->d_name)) {
      found.emplace_back(entry->d_name);
    }
  }
  if (errno != 0) {
    return false;
  }
  // Makes the load order, and so which bad file is reported first, independent of the directory's
  // own order.
  std::sort(found.begin(), found.end());
  names = std::move(found);
  return true;
}

bool ReadKeyFile(int folder, const std::string& name, std::string& text, std::string& reason) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type check on the open
  // descriptor then refuses it.
  const io::UniqueFd fd = io::OpenAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxKeyFileSize) {
    reason = "not a regular file of at most 64 KiB";
    return false;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = io::ReadFull(fd.Get(), content.data(), content.size());
  if (got < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // Drops the unread rest if the file shrank after fstat.
  content.resize(static_cast<size_t>(got));
  text = std::move(content);
  return true;
}

}  // namespace

// The result points into keys_, so it must not be used after the ring is replaced or destroyed.
// Null means an unknown identifier.
const PublicKey* KeyRing::Find(const uint8_t (&id)[kSha256Size]) const {
  for (const PublicKey& key : keys_) {
    if (std::memcmp(key.id, id, kSha256Size) == 0) {
      return &key;
    }
  }
  return nullptr;
}

KeyFolder LoadKeyFolder(const std::string& folder, KeyRing& ring, std::string& reason) {
  io::UniqueFd directory;
  if (!io::OpenDirectoryNoFollow(folder, directory)) {
    if (errno == ENOENT) {
      return KeyFolder::kNoKeys;
    }
    reason = folder + ": " + std::strerror(errno);
    return KeyFolder::kUnusable;
  }
  std::vector<std::string> names;
  if (!ListKeyNames(directory.Get(), names)) {
    reason = folder + ": " + std::strerror(errno);
    return KeyFolder::kUnusable;
  }
  if (names.empty()) {
    return KeyFolder::kNoKeys;
  }
  KeyRing loaded;
  for (const std::string& name : names) {
    std::string text;
    std::string why;
    PublicKey key;
    if (!ReadKeyFile(directory.Get(), name, text, why) || !ParsePublicKey(text, key, why)) {
      reason = folder;
      reason += "/" + name + ": ";
      reason += why;
      return KeyFolder::kUnusable;
    }
    loaded.Add(std::move(key));
  }
  ring = std::move(loaded);
  return KeyFolder::kLoaded;
}

}  // namespace norv::signature
