#include "common/temporary_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fdio.h"
#include "common/unique_dir.h"

namespace norv::io {
namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kRandomLength = 6;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::string& Tag() {
  static std::string tag = "fwup";
  return tag;
}

uint64_t Seed() {
  uint64_t seed = 0;
  // Non-blocking: early in boot the entropy pool may not be ready, and the
  // names need only be hard to guess, since the exclusive create is what
  // makes them safe.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
         (static_cast<uint64_t>(::getpid()) << 40);
}

// splitmix64 over a process-wide counter.
uint64_t NextRandom() {
  static std::atomic<uint64_t> state{Seed()};
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The longest part of a leaf that fits into a temporary name with tag.
size_t BaseLimit(const std::string& tag) { return kNameMax - tag.size() - kRandomLength - 3; }

bool IsRandomPart(const std::string& text) {
  return text.size() == kRandomLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// What each directory held when it was first asked about: the names that
// looked like this process's temporaries, by directory identity.
using DirectoryKey = std::pair<dev_t, ino_t>;
std::map<DirectoryKey, std::vector<std::string>>& Leftovers() {
  static std::map<DirectoryKey, std::vector<std::string>> leftovers;
  return leftovers;
}

std::vector<std::string> ListTemporaries(int directory, const std::string& tag) {
  std::vector<std::string> names;
  UniqueFd listing = OpenAt(directory, ".", O_RDONLY | O_DIRECTORY);
  if (!listing.Valid()) {
    return names;
  }
  UniqueDir dir(::fdopendir(listing.Get()));
  if (!dir) {
    return names;
  }
  (void)listing.Release();  // the listing owns it now
  const std::string marker = "." + tag + "-";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    const size_t at = name.rfind(marker);
    if (name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1 &&
        IsRandomPart(name.substr(at + marker.size()))) {
      names.push_back(name);
    }
  }
  return names;
}

bool IsTemporaryOfTag(const std::string& name, const std::string& leaf, const std::string& tag) {
  const std::string head = "." + leaf.substr(0, BaseLimit(tag)) + "." + tag + "-";
  return name.size() == head.size() + kRandomLength && name.compare(0, head.size(), head) == 0 &&
         IsRandomPart(name.substr(head.size()));
}

std::string CurrentTag() {
  std::lock_guard<std::mutex> guard(Lock());
  return Tag();
}

}  // namespace

void SetTemporaryTag(const std::string& tag) {
  std::lock_guard<std::mutex> guard(Lock());
  Tag() = tag;
}

std::string TemporaryNameFor(const std::string& leaf) {
  const std::string tag = CurrentTag();
  std::string name = "." + leaf.substr(0, BaseLimit(tag)) + "." + tag + "-";
  uint64_t bits = NextRandom();
  for (size_t i = 0; i < kRandomLength; ++i) {
    name += kAlphabet[bits % (sizeof kAlphabet - 1)];
    bits /= sizeof kAlphabet - 1;
  }
  return name;
}

bool IsTemporaryOf(const std::string& name, const std::string& leaf) {
  return IsTemporaryOfTag(name, leaf, CurrentTag());
}

void RemoveLeftoverTemporaries(int directory, const std::string& leaf) {
  struct stat st {};
  if (::fstat(directory, &st) != 0) {
    return;
  }
  std::lock_guard<std::mutex> guard(Lock());
  const DirectoryKey key{st.st_dev, st.st_ino};
  auto found = Leftovers().find(key);
  if (found == Leftovers().end()) {
    found = Leftovers().emplace(key, ListTemporaries(directory, Tag())).first;
  }
  std::vector<std::string>& names = found->second;
  if (names.empty()) {
    return;
  }
  auto ofLeaf = [&](const std::string& name) { return IsTemporaryOfTag(name, leaf, Tag()); };
  for (const std::string& name : names) {
    if (ofLeaf(name)) {
      // A directory of that name is not one of ours and is left alone.
      (void)::unlinkat(directory, name.c_str(), 0);
    }
  }
  names.erase(std::remove_if(names.begin(), names.end(), ofLeaf), names.end());
}

void ForgetListedDirectories() {
  std::lock_guard<std::mutex> guard(Lock());
  Leftovers().clear();
}

}  // namespace norv::io
