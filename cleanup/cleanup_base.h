#pragma once

#include <cstdint>

#include "device/system_device.h"

namespace norv::upgrader::cleanup {

// Device-independent part of a disk-space cleanup: a fixed requirement in
// bytes, the last successful measurement of the free bytes on "/", and the
// comparison of the two. The device is measured through device, this
// program's own unless another is given.
class CleanupBase {
 public:
  explicit CleanupBase(uint32_t freeSpaceRequired, Device& device = ThisDevice());
  virtual ~CleanupBase() = default;

  CleanupBase(const CleanupBase&) = delete;
  CleanupBase& operator=(const CleanupBase&) = delete;

  // Measures; on success sets cleanupNeeded to (free < required) and returns
  // true. On failure returns false and leaves cleanupNeeded untouched.
  [[nodiscard]] virtual bool RequireCleanup(bool& cleanupNeeded);

  // Frees space as the policy allows. Sets requirementMet to true only when
  // the requirement was reached.
  [[nodiscard]] virtual bool PerformCleanup(bool& requirementMet) = 0;

  [[nodiscard]] uint32_t FreeSpace() const { return freeSpace; }
  [[nodiscard]] uint32_t FreeSpaceRequired() const { return freeSpaceRequired; }

  // True iff the measurement succeeded; only then is FreeSpace() updated.
  [[nodiscard]] bool CalculateFreespace();

  // Equality counts as enough.
  [[nodiscard]] bool EnoughFreeSpace() const { return freeSpace >= freeSpaceRequired; }

 protected:
  // Free bytes available on the root file system, after a sync. Writes
  // freeBytes only on success. Tests replace it with a scripted measurement.
  [[nodiscard]] virtual bool MeasureFreeSpace(uint32_t& freeBytes);

  [[nodiscard]] Device& TheDevice() const { return device; }

 private:
  Device& device;
  uint32_t freeSpace = 0;
  uint32_t freeSpaceRequired;
};

}  // namespace norv::upgrader::cleanup
