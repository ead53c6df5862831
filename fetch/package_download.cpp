/*
 * Downloads one package to a partial file named by its SHA-256, checks it and renames it to its
 * upload name. DownloadPackage opens the directory and the file in the parent, Fetch lets an
 * unprivileged child append to that descriptor, and Matches then hashes in the parent what
 * arrived. Because the name carries the hash, a later run for the same package finds the earlier
 * bytes and goes on from their end. The rename comes last, so the upload name appears only after
 * the check.
 */
#include "fetch/package_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fdio.h"
#include "common/hex_text.h"
#include "fetch/device_paths.h"
#include "signature/package_check.h"

namespace norv::fetch {
namespace {

constexpr int kAttempts = 3;
constexpr char kPartialPrefix[] = ".fwfetch-";
constexpr char kPartialSuffix[] = ".part";

bool FreeBytes(const std::string& dir, uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    return false;
  }
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 make 4096000 bytes. The cast comes first so that the product is computed in 64 bits.
  bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

// The kernel gives this figure in kB, so a line with 2048 kB yields 2097152 bytes. A missing file
// or field yields 0, which steers the "auto" setting away from the ramdisk.
uint64_t AvailableMemory() {
  std::unique_ptr<FILE, int (*)(FILE*)> meminfo(std::fopen("/proc/meminfo", "re"), std::fclose);
  static constexpr char kField[] = "MemAvailable:";
  char line[256];
  while (meminfo && std::fgets(line, sizeof line, meminfo.get()) != nullptr) {
    if (std::strncmp(line, kField, sizeof kField - 1) == 0) {
      return std::strtoull(line + sizeof kField - 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

std::string RoomError(const std::string& dir, uint64_t free, uint64_t size) {
  return "not enough room in " + dir + ": " + std::to_string(free) + " bytes free, " + std::to_string(size) + " needed";
}

// Partial files of other packages are dropped, so that only one is kept.
void RemoveOtherPartials(int dirFd, const std::string& keep) {
  // closedir also closes the descriptor it was given, so the listing works on a duplicate and
  // dirFd stays usable for the caller. When fdopendir fails, the duplicate is still ours to close.
  const int listFd = ::dup(dirFd);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(listFd >= 0 ? ::fdopendir(listFd) : nullptr, ::closedir);
  if (!dir) {
    if (listFd >= 0) {
      ::close(listFd);
    }
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != keep && name.compare(0, sizeof kPartialPrefix - 1, kPartialPrefix) == 0) {
      (void)::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// The partial file, ours alone: one another user could write to, or that
// has other names, is replaced by a fresh one.
io::UniqueFd OpenPartial(int dirFd, const std::string& name) {
  io::UniqueFd fd = io::OpenAt(dirFd, name, O_RDWR | O_APPEND | O_NOFOLLOW);
  struct stat st {};
  // The checks look at the open descriptor, not at the name, so the file judged is the file used.
  // Mode 0600 passes; 0640 does not, as 0640 & 077 leaves 040.
  if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_nlink == 1 && (st.st_mode & 077) == 0) {
    return fd;
  }
  fd.Reset();
  (void)::unlinkat(dirFd, name.c_str(), 0);
  // O_EXCL makes this fail if something took the name again after the unlink, instead of opening a
  // file made by someone else.
  return io::OpenAt(dirFd, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

uint64_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Makes up to kAttempts transfers in one child, each from where the file now ends: for a size of
// 1000 and a cut at 400, the next asks from offset 400. Only kCut leads to another attempt. A file
// already at full length needs no request, and true says nothing about the content, which Matches
// decides.
bool Fetch(const FetchConfig& config, const TlsMaterial& tls, const std::string& url, int fd, uint64_t size,
           std::string& error) {
  return RunUnprivileged(
      config.user,
      [&](std::string& childError) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
          const uint64_t have = SizeOf(fd);
          if (have >= size) {
            return true;
          }
          Transfer transfer{url, fd, have, size, ""};
          const TransferResult result = RunTransfer(config, tls, transfer, childError);
          if (result == TransferResult::kDone) {
            return true;
          }
          if (result != TransferResult::kCut) {
            return false;
          }
        }
        return false;
      },
      error);
}

// The size is compared first, which spares hashing a file of the wrong length. The digests are
// compared as text, which works because the index parser admits lowercase hex only.
bool Matches(int fd, const PackageRef& package, std::string& error) {
  uint8_t digest[signature::kSha256Size];
  if (SizeOf(fd) != package.size) {
    error = "the package has " + std::to_string(SizeOf(fd)) + " bytes, the index says " + std::to_string(package.size);
    return false;
  }
  if (!signature::DigestPackage(fd, package.size, digest) ||
      io::LowercaseHex(digest, sizeof digest) != package.sha256) {
    error = "the package's bytes differ from the index (SHA-256)";
    return false;
  }
  return true;
}

}  // namespace

bool ChooseDownloadDir(DownloadDir setting, uint64_t size, std::string& dir, std::string& error) {
  uint64_t free = 0;
  if (setting != DownloadDir::kTmp) {
    const bool room = FreeBytes(kRamdisk, free) && free >= size;
    // Files in the ramdisk use up memory, so "auto" asks for both: a 50 MB package with 80 MB free
    // there but only 40 MB of memory available goes to /tmp. An explicit ramdisk setting skips the
    // memory test.
    if (room && (setting == DownloadDir::kRamdisk || AvailableMemory() >= size)) {
      dir = kRamdisk;
      return true;
    }
    if (setting == DownloadDir::kRamdisk) {
      error = RoomError(kRamdisk, free, size);
      return false;
    }
  }
  if (!FreeBytes(kTmp, free) || free < size) {
    error = RoomError(kTmp, free, size);
    return false;
  }
  dir = kTmp;
  return true;
}

std::string PartialName(const std::string& sha256) { return kPartialPrefix + sha256 + kPartialSuffix; }

bool DownloadPackage(const FetchConfig& config, const TlsMaterial& tls, const std::string& url,
                     const PackageRef& package, const std::string& dir, int64_t now, std::string& upload,
                     std::string& error) {
  io::UniqueFd dirFd = io::Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  const std::string partial = PartialName(package.sha256);
  if (!dirFd.Valid()) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  RemoveOtherPartials(dirFd.Get(), partial);
  io::UniqueFd fd = OpenPartial(dirFd.Get(), partial);
  if (!fd.Valid()) {
    error = dir + "/" + partial + ": " + std::strerror(errno);
    return false;
  }
  if (!Fetch(config, tls, url, fd.Get(), package.size, error) || !Matches(fd.Get(), package, error)) {
    if (SizeOf(fd.Get()) >= package.size) {
      (void)::unlinkat(dirFd.Get(), partial.c_str(), 0);  // complete but wrong: start afresh next time
    }
    return false;
  }
  const std::string name = "ud" + std::to_string(now);
  // RENAME_NOREPLACE makes a second upload with the same time fail rather than replace the first.
  // The partial file then stays at full length, so the next run for this package goes straight to
  // the check.
  if (::renameat2(dirFd.Get(), partial.c_str(), dirFd.Get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    error = dir + "/" + name + ": " + std::strerror(errno);
    return false;
  }
  upload = dir + "/" + name;
  return true;
}

}  // namespace norv::fetch
