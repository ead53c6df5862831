#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace norv::upgrader {

// The disk operations of a batch, in one place so that tests can watch their
// order and make them fail.
class BatchDisk {
 public:
  BatchDisk() = default;
  virtual ~BatchDisk() = default;
  BatchDisk(const BatchDisk&) = delete;
  BatchDisk& operator=(const BatchDisk&) = delete;

  // st_dev of an open directory. False when it cannot be told.
  [[nodiscard]] virtual bool DeviceOf(int directoryFd, dev_t& device) const = 0;
  // Puts everything written to the directory's file system on disk.
  [[nodiscard]] virtual bool SyncFileSystem(int directoryFd) const = 0;
  // Renames a temporary kept by AtomicFile::Close over its target.
  [[nodiscard]] virtual bool Rename(io::AtomicFile& file) const = 0;
};

// fstat, syncfs and rename themselves.
[[nodiscard]] const BatchDisk& SystemDisk();

// The bytes of old content that a replacement of path stands beside until
// its rename frees them: the size of the regular file at path, 0 when there
// is none (nothing there, or a link or other file whose replacement frees
// nothing). The validation's OldCopiesHeld and the batch's cap both count so.
[[nodiscard]] uint64_t OldCopyBytes(const std::string& path);

// "Failed to write PATH", to syslog and standard output.
void ReportFailedWrite(const std::string& path);

// Files decoded and confirmed but not yet renamed, with one directory per
// file system they live on, so that one syncfs covers each. Flush puts them
// in place so that a power cut at any moment leaves each path with its old
// or its new content.
class WriteBatch {
 public:
  // Files per sync of their file system.
  static constexpr size_t kMaxFiles = 256;

  // oldCopiesCap is the room the space rule kept for old copies standing
  // beside their replacements (the validator's OldCopiesHeld). With debug,
  // each file put in place is announced.
  WriteBatch(uint64_t oldCopiesCap, bool debug, const BatchDisk& disk = SystemDisk());
  ~WriteBatch() = default;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Whether the batch must be flushed before a file whose old copy is
  // oldCopy bytes (OldCopyBytes) joins it: it holds kMaxFiles files, or the
  // old copies it holds would then pass the cap (or this one's own bytes
  // when they are more: one file always fits). A file that replaces nothing
  // holds no old copy: its bytes are part of the estimated growth.
  [[nodiscard]] bool MustFlushBefore(uint64_t oldCopy) const;

  // Takes a temporary that was decoded, checked and closed. entry is the
  // caller's index for it (see Flush); bitsConfirmed tells whether its bits
  // read back as the row's; oldCopy is the old content it stands beside, as
  // given to MustFlushBefore. False when its file system cannot
  // be told; the temporary is then removed.
  [[nodiscard]] bool Add(size_t entry, std::unique_ptr<io::AtomicFile> file, bool bitsConfirmed, uint64_t oldCopy);

  // Puts the batch in place: the data on disk (one sync per file system),
  // then the renames, then the renames on disk. Sets placed[entry] for each
  // file whose rename is on disk and whose bits are the row's (placed must
  // be large enough); a file whose rename fails, or whose data could not be
  // synced, is removed and its old file stays. Explains every other outcome
  // on standard output. The batch is empty afterwards.
  void Flush(std::vector<bool>& placed);

  [[nodiscard]] size_t Files() const { return items_.size(); }
  [[nodiscard]] uint64_t HeldBytes() const { return bytes_; }

 private:
  struct BatchedFile {
    size_t entry;
    std::unique_ptr<io::AtomicFile> file;
    bool bitsConfirmed;
    bool renamed = false;
  };
  struct FileSystem {
    dev_t device;
    int directory;  // owned by the item that brought it; lives as long as the batch
  };

  // One sync per file system; false when any fails (all are still tried).
  [[nodiscard]] bool SyncAll() const;
  void Clear();

  uint64_t oldCopiesCap_;
  bool debug_;
  const BatchDisk& disk_;
  std::vector<BatchedFile> items_;
  std::vector<FileSystem> fileSystems_;
  uint64_t bytes_ = 0;  // old copies the temporaries stand beside
};

}  // namespace norv::upgrader
