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

  // reservedBytes is the room the space rule kept for new copies standing
  // beside old ones (the largest file to be written). With debug, each file
  // put in place is announced.
  WriteBatch(uint64_t reservedBytes, bool debug, const BatchDisk& disk = SystemDisk());
  ~WriteBatch() = default;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Whether the batch must be flushed before a file of size bytes joins it:
  // it holds kMaxFiles files, or the file replaces another (replacing) and
  // the bytes held beside old copies would then pass the reserve, or the
  // file's own size when that is larger. A file that replaces nothing holds
  // no room beside an old copy: its bytes are part of the estimated growth.
  [[nodiscard]] bool MustFlushBefore(uint64_t size, bool replacing) const;

  // Takes a temporary that was decoded, checked and closed. entry is the
  // caller's index for it (see Flush); bitsConfirmed tells whether its bits
  // read back as the row's; heldBytes is what it holds beside the file it
  // replaces (0 when it replaces nothing). False when its file system cannot
  // be told; the temporary is then removed.
  [[nodiscard]] bool Add(size_t entry, std::unique_ptr<io::AtomicFile> file, bool bitsConfirmed, uint64_t heldBytes);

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
  struct Item {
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

  uint64_t reservedBytes_;
  bool debug_;
  const BatchDisk& disk_;
  std::vector<Item> items_;
  std::vector<FileSystem> fileSystems_;
  uint64_t bytes_ = 0;  // held beside the files the temporaries replace
};

}  // namespace norv::upgrader
