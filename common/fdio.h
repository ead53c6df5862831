#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/unique_fd.h"

namespace norv::io {

// open(2) with O_CLOEXEC added, retried on EINTR. On failure the result is
// invalid and errno tells why.
[[nodiscard]] UniqueFd Open(const std::string& path, int flags, mode_t mode = 0);

// openat(2) relative to an open directory, with O_CLOEXEC added, retried on
// EINTR. On failure the result is invalid and errno tells why.
[[nodiscard]] UniqueFd OpenAt(int directory, const std::string& name, int flags, mode_t mode = 0);

// One read(2), retried on EINTR. Returns the byte count, 0 at end of file,
// -1 on error (errno set).
[[nodiscard]] ssize_t ReadOnce(int fd, void* buffer, size_t count);

// Reads until count bytes arrived or end of file. Returns the bytes read
// (less than count only at end of file) or -1 on error (errno set).
[[nodiscard]] ssize_t ReadFull(int fd, void* buffer, size_t count);

// pread(2) until count bytes arrived from offset on or end of file, retried
// on EINTR; the file offset is left alone. Returns the bytes read (less than
// count only at end of file) or -1 on error (errno set).
[[nodiscard]] ssize_t PReadFull(int fd, void* buffer, size_t count, off_t offset);

// Writes all count bytes, continuing after partial writes and EINTR.
// False on an error or a write that makes no progress (errno set).
[[nodiscard]] bool WriteFull(int fd, const void* buffer, size_t count);

// pwrite(2) of all count bytes at offset, continuing after partial writes and
// EINTR; the file offset is left alone. False on an error (errno set).
[[nodiscard]] bool PWriteFull(int fd, const void* buffer, size_t count, off_t offset);

// fchown(2), then fchmod(2) of exactly mode: in that order, because a chown
// clears set-id bits. -1 keeps the owner or group (no chown at all when both
// are -1). False with errno set on failure.
[[nodiscard]] bool SetOwnerAndMode(int fd, uid_t owner, gid_t group, mode_t mode);

// fsync(2) of an open descriptor, retried on EINTR.
[[nodiscard]] bool SyncFd(int fd);

// Opens the directory and fsyncs it, so a rename inside it is durable.
[[nodiscard]] bool SyncDirectory(const std::string& directory);

// syncfs(2) of the file system that holds the open descriptor, retried on
// EINTR: one call makes every file written there durable. fd is a
// directory's: false also when its file system has stopped after an error by
// then (it refuses to make an unnamed file there with EROFS or EIO), which
// keeps nothing more.
[[nodiscard]] bool SyncFileSystem(int fd);

// st_dev of path itself (lstat). False with errno set on failure; device is
// then untouched.
[[nodiscard]] bool DeviceOf(const std::string& path, dev_t& device);

// The directory part of a path ("." when it has none, "/" for top-level entries).
[[nodiscard]] std::string DirectoryOf(const std::string& path);

}  // namespace norv::io
