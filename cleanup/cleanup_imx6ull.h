#pragma once

#include <cstdint>
#include <string>

#include "cleanup/cleanup_base.h"

namespace norv::upgrader::cleanup {

// Cleanup policy of the i.MX6ULL device: measures, and while the requirement
// is not met, runs the next stage and measures again. Only the static-file
// stage removes anything; the later stages pass only when something else freed
// space meanwhile. Progress goes to standard output.
class CleanupIMX6ULL : public CleanupBase {
 public:
  // root is prepended to every removed path; the device uses "". Files are
  // removed and progress printed through device.
  explicit CleanupIMX6ULL(uint32_t freeSpaceRequired, std::string root = std::string(), Device& device = ThisDevice());

  // Always returns true; requirementMet is written (true) only when the
  // requirement was reached at some point.
  [[nodiscard]] bool PerformCleanup(bool& requirementMet) override;

 private:
  [[nodiscard]] bool Finish(const char* message, bool& requirementMet);
  void RemoveStaticFiles() const;

  std::string root;
};

}  // namespace norv::upgrader::cleanup
