/*
 * Collects finished temporaries and moves them over their targets together, so that many files
 * share a sync. For each file the caller asks MustFlushBefore, calls Flush if told to, then Add. A
 * last Flush is needed after the final Add, because destroying the batch renames nothing. All
 * steps that order data against renames go through BatchDisk.
 */
#include "validator/write_batch.h"

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <utility>

#include "common/fdio.h"
#include "validator/log.h"

namespace norv::upgrader {
namespace {

class RealDisk final : public BatchDisk {
 public:
  bool DeviceOf(int directoryFd, dev_t& device) const override {
    struct stat st {};
    if (::fstat(directoryFd, &st) != 0) {
      return false;
    }
    device = st.st_dev;
    return true;
  }
#ifdef FWUP_TEST_SKIP_SYNC
  // Only in the power-cut test's own build: proves that the test notices.
  bool SyncFileSystem(int /*directoryFd*/) const override { return true; }
#else
  bool SyncFileSystem(int directoryFd) const override { return io::SyncFileSystem(directoryFd); }
#endif
  bool Rename(io::AtomicFile& file) const override { return file.Rename(); }
};

}  // namespace

const BatchDisk& SystemDisk() {
  static const RealDisk disk;
  return disk;
}

uint64_t OldCopyBytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

void ReportFailedWrite(const std::string& path) {
  Log(LOG_DEBUG, "Failed to write  %s\n", path.c_str());
  PrintLine("Failed to write " + path);
}

WriteBatch::WriteBatch(uint64_t oldCopiesCap, bool debug, const BatchDisk& disk)
    : oldCopiesCap_(oldCopiesCap), debug_(debug), disk_(disk) {}

bool WriteBatch::MustFlushBefore(uint64_t oldCopy) const {
  // With a cap of 100 and 60 bytes held, an old copy of 50 makes 110 and forces a flush. An old
  // copy of 150 raises the limit to 150, so it fits only while no old bytes are held.
  return items_.size() >= kMaxFiles || (oldCopy > 0 && bytes_ + oldCopy > std::max(oldCopiesCap_, oldCopy));
}

bool WriteBatch::Add(size_t entry, std::unique_ptr<io::AtomicFile> file, bool bitsConfirmed, uint64_t oldCopy) {
  dev_t device = 0;
  if (!disk_.DeviceOf(file->DirectoryFd(), device)) {
    return false;
  }
  const bool known =
      std::any_of(fileSystems_.begin(), fileSystems_.end(), [&](const FileSystem& fs) { return fs.device == device; });
  if (!known) {
    // The descriptor is borrowed from this first file, so its item must stay in items_ until Clear
    // drops both lists.
    fileSystems_.push_back(FileSystem{device, file->DirectoryFd()});
  }
  items_.push_back(BatchedFile{entry, std::move(file), bitsConfirmed});
  bytes_ += oldCopy;
  return true;
}

bool WriteBatch::SyncAll() const {
  bool ok = true;
  for (const FileSystem& fs : fileSystems_) {
    // The sync stands left of && so that an earlier failure does not skip it.
    ok = disk_.SyncFileSystem(fs.directory) && ok;
  }
  return ok;
}

void WriteBatch::Flush(std::vector<bool>& placed) {
  if (items_.empty()) {
    return;
  }
  const bool synced = SyncAll();
  for (BatchedFile& item : items_) {
    // SyncAll gives one answer for all file systems, so a single failed sync keeps the whole batch
    // from being renamed.
    item.renamed = synced && disk_.Rename(*item.file);
    if (!item.renamed) {
      item.file->Abandon();
      ReportFailedWrite(item.file->TargetPath());
    }
  }
  const bool renamesSynced = SyncAll();
  for (const BatchedFile& item : items_) {
    if (!item.renamed) {
      continue;
    }
    const std::string& path = item.file->TargetPath();
    if (!renamesSynced) {
      ReportFailedWrite(path);  // in place, but may not survive a cut
      continue;
    }
    if (debug_) {
      PrintLine("Replaced " + path);
    }
    if (!item.bitsConfirmed) {
      PrintLine("Failed to repair permissions on " + path);
      continue;
    }
    // Failures leave their slot untouched, so the caller must pass placed with these entries
    // false.
    placed[item.entry] = true;
  }
  Clear();
}

void WriteBatch::Clear() {
  fileSystems_.clear();
  items_.clear();
  bytes_ = 0;
}

}  // namespace norv::upgrader
