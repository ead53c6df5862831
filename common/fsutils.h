#pragma once

#include <cstdint>
#include <string>

// Stateless checks and actions on one path, shared by both programs. None of
// them throws or logs; diagnostics go to standard output where noted.
// Out-parameters are written only on success.
namespace norv::upgrader::utils {

// True iff stat succeeds and (st_mode & 0777) == expectedMode; expectedMode
// itself is not masked, so 04755 never matches. Verbose explains a false result.
[[nodiscard]] bool VerifyPermissions(const std::string& path, uint32_t expectedMode, bool verbose);

// True iff path is a symbolic link whose whole target text equals
// expectedTarget byte for byte. Verbose explains a false result.
[[nodiscard]] bool VerifyLink(const std::string& path, const std::string& expectedTarget, bool verbose);

// stat-based type tests (links are followed).
[[nodiscard]] bool DirectoryExists(const std::string& path);
[[nodiscard]] bool FileExists(const std::string& path);

// lstat-based: true iff path itself is a symbolic link (dangling counts).
[[nodiscard]] bool LinkExists(const std::string& path, bool verbose);

// Size of a regular file (links followed), truncated to 32 bits.
[[nodiscard]] bool FileSize(const std::string& path, uint32_t& size);

// Seconds part of the modification time; 0 when stat fails.
[[nodiscard]] int32_t FileModificationTime(const std::string& path);

// chmod with the mode unchanged.
[[nodiscard]] bool SetPermissions(const std::string& path, uint32_t mode);

// sync, then f_bsize * f_bavail of the file system holding path; saturates at
// 4294967295 when the product does not fit in 32 bits.
[[nodiscard]] bool MountFreeSpace(std::string path, uint32_t& freeBytes);

// blockSize * blocksAvailable, or 4294967295 when that does not fit in 32
// bits: a file system with 4 GiB or more free must never look nearly full.
[[nodiscard]] uint32_t FreeBytes(uint64_t blockSize, uint64_t blocksAvailable);

// One read of at most 128 bytes, cut at the first NUL and the first newline.
// True when at least one byte was read. Failures are always explained.
[[nodiscard]] bool ReadStringFromSysFSHandle(const std::string& path, std::string& value);

}  // namespace norv::upgrader::utils
