#include "cleanup/cleanup_base.h"

namespace norv::upgrader::cleanup {

CleanupBase::CleanupBase(uint32_t freeSpaceRequired, Device& device)
    : device(device), freeSpaceRequired(freeSpaceRequired) {}

bool CleanupBase::RequireCleanup(bool& cleanupNeeded) {
  if (!CalculateFreespace()) {
    return false;
  }
  cleanupNeeded = freeSpace < freeSpaceRequired;
  return true;
}

bool CleanupBase::CalculateFreespace() { return MeasureFreeSpace(freeSpace); }

bool CleanupBase::MeasureFreeSpace(uint32_t& freeBytes) {
  // Removed files only give their blocks back once the unlinks are on disk.
  device.Sync();
  return device.FreeSpace("/", freeBytes);
}

}  // namespace norv::upgrader::cleanup
