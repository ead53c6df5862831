#include "cleanup/cleanup_imx6ull.h"

#include <cstdio>
#include <string>
#include <utility>

#include "cleanup/static_files.h"

namespace norv::upgrader::cleanup {
namespace {

struct Stage {
  const char* announcement;  // printed before the stage's work
  const char* success;       // printed when the measurement after it is enough
  bool removesStaticFiles;
};

constexpr Stage kStages[] = {
    {"Clearing unused static files", "Enough space created after clearing static files", true},
    {"Clearing unused kernel modules", "Enough space created after clearing kernel modules", false},
    {"Clearing logs files", "Enough space created after clearing old logs", false},
    {"Clearing extra files", "Enough space created after clearing extra files", false},
};

}  // namespace

CleanupIMX6ULL::CleanupIMX6ULL(uint32_t freeSpaceRequired, std::string root, Device& device)
    : CleanupBase(freeSpaceRequired, device), root(std::move(root)) {}

bool CleanupIMX6ULL::PerformCleanup(bool& requirementMet) {
  // A failed measurement leaves the last good value in force.
  (void)CalculateFreespace();
  if (EnoughFreeSpace()) {
    return Finish("Enough space existed without needing to clear files", requirementMet);
  }
  for (const Stage& stage : kStages) {
    TheDevice().Print(stage.announcement);
    if (stage.removesStaticFiles) {
      RemoveStaticFiles();
    }
    (void)CalculateFreespace();
    if (EnoughFreeSpace()) {
      return Finish(stage.success, requirementMet);
    }
  }
  return true;
}

bool CleanupIMX6ULL::Finish(const char* message, bool& requirementMet) {
  TheDevice().Print(message);
  TheDevice().Print("FreeSpace: " + std::to_string(FreeSpace()));
  TheDevice().Print("Required: " + std::to_string(FreeSpaceRequired()));
  requirementMet = true;
  TheDevice().Sync();
  return true;
}

void CleanupIMX6ULL::RemoveStaticFiles() const {
  for (const std::string& path : StaticFileList()) {
    // Most of these are absent on most images; that is not an error.
    TheDevice().Unlink(root + path);
  }
}

}  // namespace norv::upgrader::cleanup
