#include "driver/stages.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cstdint>
#include <memory>

#include "cleanup/cleanup_imx6ull.h"
#include "driver/finish.h"
#include "driver/interruption.h"
#include "driver/locator.h"
#include "driver/package_trust.h"

namespace norv::upgrader {
namespace {

constexpr uint32_t kRequiredFreeSpace = 26214400;  // 25 MiB

// False only when the space could be measured, was short, and the cleanup
// could not free enough.
bool MakeRoom(DriverPlatform& platform) {
  cleanup::CleanupIMX6ULL cleanup(kRequiredFreeSpace);
  bool cleanupNeeded = false;
  if (!cleanup.RequireCleanup(cleanupNeeded) || !cleanupNeeded) {
    return true;
  }
  platform.Log(LOG_DEBUG, "Running cleanup to allow for upgrade\n");
  bool requirementMet = false;
  if (!cleanup.PerformCleanup(requirementMet) || !requirementMet) {
    platform.Log(LOG_ERR, "Unable to sufficiently cleanup the OS\n");
    return false;
  }
  return true;
}

bool Locate(PackageTrust& trust, std::string& packagePath) {
  packagePath.clear();
  const CandidateCheck acceptable = [&trust](const std::string& candidate, const upgradeFile::UpgradeFile& parsed) {
    return trust.Acceptable(candidate, parsed);
  };
  return FindUpgradeFile("/tmp/ramdisk/", packagePath, acceptable) || FindUpgradeFile("/tmp/", packagePath, acceptable);
}

// Installs the library links, runs the validator and removes the start
// marker only when it succeeded. True iff the validator exited with 0 and
// no stop signal came before the marker was removed; after a stop signal
// nothing more is started.
bool InstallAndValidate(DriverPlatform& platform, PackageTrust& trust, const std::string& packagePath) {
  if (Interrupted(platform)) {
    return false;
  }
  platform.Unlink(packagePath);
  platform.Sync();
  if (!RunStep(platform, "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so") ||
      !RunStep(platform, "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0")) {
    return false;
  }
  const int status = platform.RunCommand("/tmp/treemend /tmp/filesystem.db");
  if (status != 0) {
    platform.Log(LOG_ERR,
                 "Filesystem validator failed with status " + std::to_string(ValidatorExitStatus(status)) + "\n");
    return false;
  }
  trust.Installed();
  return RunStep(platform, "rm /etc/upgrade_started");
}

}  // namespace

int ValidatorExitStatus(int systemStatus) {
  if (systemStatus == -1) {
    return -1;
  }
  if (WIFEXITED(systemStatus)) {
    return WEXITSTATUS(systemStatus);
  }
  if (WIFSIGNALED(systemStatus)) {
    return 128 + WTERMSIG(systemStatus);
  }
  return systemStatus;
}

// A stop signal is acted on after each stage and each command; the
// validator, like every command, runs to its end first.
int RunUpgradeStages(DriverPlatform& platform, const std::string& feederPath) {
  if (!MakeRoom(platform)) {
    return FinishUpgrade(platform, feederPath, 0);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath);
  }

  const std::unique_ptr<PackageTrust> trust = LoadPackageTrust(platform);
  std::string packagePath;
  if (!Locate(*trust, packagePath)) {
    platform.Log(LOG_ERR, "Unable to locate upgrade file\n");
    return FinishUpgrade(platform, feederPath, 0);
  }

  const Unpacked unpacked = trust->Unpack(packagePath);
  if (unpacked == Unpacked::kUnparsable) {
    return FinishUpgrade(platform, feederPath, 0);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath);
  }

  bool upgraded = false;
  if (unpacked == Unpacked::kDone) {
    upgraded = InstallAndValidate(platform, *trust, packagePath);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath);
  }

  platform.Sync();
  if (!RunStep(platform, "systemctl preset-all") || !RunStep(platform, "systemctl mask user@example.com")) {
    return FinishInterrupted(platform, feederPath);
  }
  if (upgraded) {
    platform.Log(LOG_DEBUG, "Successfully upgraded firmware\n");
  }
  return FinishUpgrade(platform, feederPath, 1);
}

}  // namespace norv::upgrader
