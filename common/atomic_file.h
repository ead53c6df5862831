#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/unique_fd.h"

namespace norv::io {

// Replaces a file as a whole or not at all: the new content goes to a file
// created exclusively under a unique temporary name in the target's own
// directory, which is renamed over the target only by Commit. Until then the
// target is untouched; an uncommitted temporary file is removed on destruction.
//
// The target's directory is opened once, by a walk that follows no link of
// another user (common/safe_path.h), and every later step works relative to
// that descriptor, so nothing swapped in on the way is ever written through.
// The exclusive create means a planted symbolic link at the temporary name is
// never followed, and the rename replaces a link at the target path itself
// rather than writing through it. Processes that have the old file open or
// mapped keep the old inode. Leftover temporaries of the same target from an
// earlier, interrupted run are removed by Create (common/temporary_names.h).
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file with mode (less the umask), dropping any
  // uncommitted one from an earlier call. False with errno set when no
  // temporary file could be created in the target's directory (EINVAL for a
  // target ending in '/', EPERM for a link of another user on the way).
  [[nodiscard]] bool Create(const std::string& targetPath, mode_t mode);

  // Appends bytes to the temporary file. False with errno set on failure.
  [[nodiscard]] bool Write(const void* data, size_t count);

  // Closes the temporary file and renames it over the target. With durable
  // set, the data is synced before the rename and the directory after it.
  // False with errno set on failure; the temporary file is then removed and
  // the target left as it was. The one exception is a failed directory sync:
  // the new content is then already in place, but may not survive a crash.
  [[nodiscard]] bool Commit(bool durable);

  // Closes the temporary file without syncing it and keeps it (still removed
  // on destruction unless renamed). For writers that make many files durable
  // at once before renaming them. False with errno set on failure; the
  // temporary file is then removed.
  [[nodiscard]] bool Close();

  // Renames a temporary file kept by Close over the target, with no sync:
  // the caller has already made its data durable and syncs the directory.
  // False with errno set on failure; the temporary file is then removed and
  // the target left as it was.
  [[nodiscard]] bool Rename();

  // Removes the temporary file now; the target is left as it was. errno is
  // kept, so that the cause of a failure survives the clean-up.
  void Abandon();

  // Gives the temporary file (open, or kept by Close) the owner and group,
  // then exactly mode (the umask does not apply), before it is renamed into
  // place: the path never shows the new content with other bits, and the
  // chown cannot clear set-id bits afterwards. -1 keeps the owner or group.
  // False with errno set on failure.
  [[nodiscard]] bool SetOwnerAndMode(uid_t owner, gid_t group, mode_t mode);

  // Opens the temporary file for reading, never through a link: for checking
  // content that was written and closed. False with errno set on failure.
  [[nodiscard]] bool OpenTemporary(UniqueFd& file) const;

  // lstat of whatever stands at the target now, found in the directory the
  // temporary lives in. False with errno set (ENOENT: nothing there).
  [[nodiscard]] bool TargetStatus(struct stat& status) const;

  [[nodiscard]] int Fd() const { return fd_.Get(); }
  // The target's directory, open for reading (syncs and listings), or -1
  // before Create.
  [[nodiscard]] int DirectoryFd() const { return directory_.Get(); }
  [[nodiscard]] const std::string& TempPath() const { return tempPath_; }
  [[nodiscard]] const std::string& TargetPath() const { return targetPath_; }

 private:
  UniqueFd fd_;
  UniqueFd directory_;
  std::string targetPath_;
  std::string leaf_;
  std::string tempName_;  // inside directory_
  std::string tempPath_;  // for messages and readers that open by path
};

// Replaces the file at path with content, atomically and durably, with
// exactly mode (owner kept), as AtomicFile does. A missing directory is made
// first (one level, mode 0755, by a walk that follows no link of another
// user). False with errno set; the old file is then kept.
[[nodiscard]] bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode);

// Makes path a symbolic link to target without a moment in which path is
// missing: the link is made under a temporary name beside it and renamed over
// it. Whatever non-directory stood at path is replaced (a link is replaced,
// not followed); a directory there makes this fail (errno set) and is left as
// it was. The directory is found as AtomicFile::Create finds it. It is not
// synced: call SyncDirectory when the link must survive a crash. An owner or
// group other than -1 is given to the new link before the rename.
[[nodiscard]] bool ReplaceWithSymlink(const std::string& path, const std::string& target,
                                      uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

// Makes path another name of the regular file at existing, without a moment
// in which path is missing: a hard link under a temporary name beside path,
// renamed over it, then the directory synced. Both directories are found as
// AtomicFile::Create finds them; existing must be a regular file (EINVAL for
// anything else, a link there is not followed), and a directory at path
// makes this fail. With expected given, existing must be that file (its
// st_dev and st_ino), else ESTALE. False with errno set; whatever stood at
// path then stays.
[[nodiscard]] bool ReplaceWithHardLink(const std::string& path, const std::string& existing,
                                       const struct stat* expected = nullptr);

}  // namespace norv::io
