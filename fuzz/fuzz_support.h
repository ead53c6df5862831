#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Helpers shared by the fuzz targets: a private scratch folder per process,
// its cleanup, and invariant checks that turn a broken rule into a crash that
// libFuzzer keeps.
namespace norv::fuzz {

// Writes what broke, where, and aborts.
[[noreturn]] void Fail(const char* condition, const char* file, int line, const std::string& detail);

// Macros, for the condition's text and the caller's __FILE__ and __LINE__.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::norv::fuzz::Fail(#condition, __FILE__, __LINE__, std::string()); \
    }                                                                    \
  } while (0)

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define FUZZ_CHECK_MSG(condition, detail)                           \
  do {                                                              \
    if (!(condition)) {                                             \
      ::norv::fuzz::Fail(#condition, __FILE__, __LINE__, (detail)); \
    }                                                               \
  } while (0)

// A new folder (mode 0700) that only this process uses: under $TMPDIR, or
// under the current directory when $TMPDIR is unset. It is removed, with
// everything in it, when the process exits normally. Aborts when it cannot
// be made.
[[nodiscard]] std::string MakeScratchDir();

// Removes everything inside dir without ever following a symbolic link, and
// gives dir itself mode 0700 again. dir stays. Aborts when anything is left,
// since a leftover would change how the next input runs.
void ClearDirectory(const std::string& dir);

// Names in dir except "." and "..", sorted.
[[nodiscard]] std::vector<std::string> ListDirectory(const std::string& dir);

// The whole content of a regular file; a symbolic link at path is not
// followed. False when it cannot be opened or read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& content);

// Creates or truncates path and writes data to it; aborts on failure.
void WriteWholeFile(const std::string& path, const void* data, size_t size, mode_t mode = 0644);

// lstat of path; false when it does not exist.
[[nodiscard]] bool LstatMode(const std::string& path, mode_t& mode);

// The process's file-mode creation mask, read without changing it.
[[nodiscard]] mode_t CurrentUmask();

// Decodes an xz blob as the validator's writer is required to (one stream
// decoder, the device's memory limit, concatenated streams). True only when the
// content ended properly; output then holds it. outputLimit caps the decoded
// size: a larger content gives false with tooLarge set.
[[nodiscard]] bool ReferenceXzDecode(const uint8_t* data, size_t size, size_t outputLimit, std::string& output,
                                     bool& tooLarge);

// Reading fixed-width big-endian fields.
[[nodiscard]] inline uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace norv::fuzz
