/*
 * Gives the fuzz targets scratch folders, plain file helpers and a reference xz decode to compare
 * with. MakeScratchDir records each folder in a process-wide list, and an exit handler empties and
 * removes the folders on it. ClearDirectory does the emptying there and can also be called between
 * inputs. ReadWholeFile, LstatMode and ReferenceXzDecode report failure by returning false,
 * whereas Fail ends the process.
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fdio.h"
#include "common/unique_fd.h"
#include "format/xz_limits.h"
#include "tests/support/test_files.h"

namespace norv::fuzz {
namespace {

// The folders this process made, removed at exit. Never destroyed, so that
// it outlives the exit handler whatever the order of registration.
std::vector<std::string>& ScratchDirs() {
  static auto* dirs = new std::vector<std::string>;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
  return *dirs;
}

void RemoveScratchDirs() {
  for (const std::string& dir : ScratchDirs()) {
    ClearDirectory(dir);
    ::rmdir(dir.c_str());
  }
}

// path and the text of errno, for a failure message.
std::string WithError(const std::string& path) { return path + ": " + std::strerror(errno); }

// Everything below dirFd goes; dirFd itself stays. Descends only into real
// directories, opened with O_NOFOLLOW, so a link never leads outside.
void ClearAt(int dirFd, const std::string& shownPath) {
  // Names are collected before anything is deleted, so that removals do not disturb the readdir
  // loop.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor behind its stream, so the stream gets a duplicate and dirFd
    // stays usable below.
    int listFd = ::dup(dirFd);
    FUZZ_CHECK_MSG(listFd >= 0, shownPath);
    DIR* dir = ::fdopendir(listFd);
    FUZZ_CHECK_MSG(dir != nullptr, shownPath);
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    ::closedir(dir);
  }
  const std::string shownPrefix = shownPath + "/";
  for (const std::string& name : names) {
    const std::string shown = shownPrefix + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A fuzzed mode may have taken away search or write permission.
      ::fchmodat(dirFd, name.c_str(), 0700, 0);
      io::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      FUZZ_CHECK_MSG(sub.Valid(), WithError(shown));
      ClearAt(sub.Get(), shown);
      FUZZ_CHECK_MSG(::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0, WithError(shown));
    } else {
      FUZZ_CHECK_MSG(::unlinkat(dirFd, name.c_str(), 0) == 0, WithError(shown));
    }
  }
}

}  // namespace

void Fail(const char* condition, const char* file, int line, const std::string& detail) {
  (void)std::fprintf(stderr, "\n==fuzz invariant broken== %s:%d: %s%s%s\n", file, line, condition,
                     detail.empty() ? "" : " -- ", detail.c_str());
  (void)std::fflush(stderr);
  // abort runs no exit handlers, so the scratch folders stay on disk.
  std::abort();
}

std::string MakeScratchDir() {
  std::string base;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else {
    std::vector<char> cwd(4096);
    FUZZ_CHECK(::getcwd(cwd.data(), cwd.size()) != nullptr);
    base = cwd.data();
  }
  std::string pattern = base + "/fwup-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  name.push_back('\0');
  FUZZ_CHECK_MSG(::mkdtemp(name.data()) != nullptr, pattern + ": " + std::strerror(errno));
  std::string dir(name.data());
  static std::once_flag registered;
  // One registration is enough however many folders are made, since the handler walks the whole
  // list.
  std::call_once(registered, [] { FUZZ_CHECK(std::atexit(RemoveScratchDirs) == 0); });
  ScratchDirs().push_back(dir);
  return dir;
}

void ClearDirectory(const std::string& dir) {
  FUZZ_CHECK_MSG(::chmod(dir.c_str(), 0700) == 0, dir + ": " + std::strerror(errno));
  io::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  FUZZ_CHECK_MSG(fd.Valid(), dir + ": " + std::strerror(errno));
  ClearAt(fd.Get(), dir);
}

std::vector<std::string> ListDirectory(const std::string& dir) { return test::ListFolder(dir); }

bool ReadWholeFile(const std::string& path, std::string& content) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.Valid()) {
    return false;
  }
  // Gathered apart so that content stays unchanged when a read fails midway.
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t got = io::ReadOnce(fd.Get(), buffer.data(), buffer.size());
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer.data(), static_cast<size_t>(got));
  }
  content = std::move(bytes);
  return true;
}

void WriteWholeFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  // mode applies, less the umask, only when the file is created; an existing one is truncated and
  // keeps its mode.
  io::UniqueFd fd = io::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  FUZZ_CHECK_MSG(fd.Valid(), path + ": " + std::strerror(errno));
  FUZZ_CHECK_MSG(io::WriteFull(fd.Get(), data, size), path + ": " + std::strerror(errno));
}

bool LstatMode(const std::string& path, mode_t& mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return false;
  }
  mode = st.st_mode;
  return true;
}

mode_t CurrentUmask() {
  // umask returns the old value only while setting a new one, so the mask is 0 for a moment; no
  // other thread may create files meanwhile.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool ReferenceXzDecode(const uint8_t* data, size_t size, size_t outputLimit, std::string& output, bool& tooLarge) {
  tooLarge = false;
  lzma_stream stream = LZMA_STREAM_INIT;
  // The memory limit is the device's, so a blob whose dictionary needs more fails here as well.
  // LZMA_CONCATENATED accepts several streams back to back.
  if (lzma_stream_decoder(&stream, format::kDecoderMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
    lzma_end(&stream);
    return false;
  }
  std::string decoded;
  std::array<uint8_t, 65536> buffer{};
  stream.next_in = data;
  stream.avail_in = size;
  lzma_ret ret = LZMA_OK;
  do {
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    // All input is present from the start, so LZMA_FINISH is passed each time; a truncated blob
    // then ends in an error instead of LZMA_OK without end.
    ret = lzma_code(&stream, LZMA_FINISH);
    // The last call may deliver bytes along with its final status, so output is taken before ret
    // is examined.
    decoded.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    // Checked after each buffer, so decoded exceeds the limit by at most 64 KiB; exactly
    // outputLimit bytes still pass.
    if (decoded.size() > outputLimit) {
      tooLarge = true;
      lzma_end(&stream);
      return false;
    }
  } while (ret == LZMA_OK);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) {
    return false;
  }
  output = std::move(decoded);
  return true;
}

}  // namespace norv::fuzz
