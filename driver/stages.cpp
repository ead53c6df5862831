#include "driver/stages.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cstdint>

#include "cleanup/cleanup_imx6ull.h"
#include "driver/finish.h"
#include "driver/interruption.h"
#include "driver/locator.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {
namespace {

constexpr uint32_t kRequiredFreeSpace = 26214400;  // 25 MiB
constexpr const char* kValidatorPath = "/tmp/treemend";
constexpr const char* kSqlitePath = "/usr/lib/libsqlite3.so.0.8.6";
constexpr const char* kDatabasePath = "/tmp/filesystem.db";

// Exact modes, whatever the umask: the validator and the database are run and
// read by root only; the library is loaded by every program.
struct Extraction {
  uint32_t index;
  const char* destination;
  mode_t mode;
};

constexpr Extraction kExtractions[] = {
    {2, kValidatorPath, 0700},
    {3, kSqlitePath, 0755},
    {4, kDatabasePath, 0600},
};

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

bool Locate(std::string& packagePath) {
  packagePath.clear();
  return FindUpgradeFile("/tmp/ramdisk/", packagePath) || FindUpgradeFile("/tmp/", packagePath);
}

bool ExtractAll(upgradeFile::UpgradeFile& package) {
  for (const Extraction& extraction : kExtractions) {
    if (!package.ExtractFile(extraction.index, extraction.destination, extraction.mode)) {
      return false;
    }
  }
  return true;
}

// Installs the library links, runs the validator and removes the start
// marker only when it succeeded. True iff the validator exited with 0 and
// no stop signal came before the marker was removed; after a stop signal
// nothing more is started.
bool InstallAndValidate(DriverPlatform& platform, const std::string& packagePath) {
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

  std::string packagePath;
  if (!Locate(packagePath)) {
    platform.Log(LOG_ERR, "Unable to locate upgrade file\n");
    return FinishUpgrade(platform, feederPath, 0);
  }

  upgradeFile::UpgradeFile package(packagePath);
  if (!package.ParseFile()) {
    platform.Log(LOG_ERR, "Unable to parse file: " + package.ErrorMessage() + "\n");
    return FinishUpgrade(platform, feederPath, 0);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath);
  }

  bool upgraded = false;
  if (ExtractAll(package)) {
    upgraded = InstallAndValidate(platform, packagePath);
  } else {
    platform.Log(LOG_ERR, "Unable to extract files: " + package.ErrorMessage() + "\n");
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
