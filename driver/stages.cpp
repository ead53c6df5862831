#include "driver/stages.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <memory>

#include "cleanup/cleanup_imx6ull.h"
#include "driver/finish.h"
#include "driver/installed_record.h"
#include "driver/interruption.h"
#include "driver/locator.h"
#include "driver/package_trust.h"
#include "driver/progress_file.h"
#include "driver/validator_run.h"

namespace norv::upgrader {
namespace {

constexpr uint32_t kRequiredFreeSpace = 26214400;  // 25 MiB

// False only when the space could be measured, was short, and the cleanup
// could not free enough.
// The record keeps the last measurement.
bool MakeRoom(Device& platform, RunRecord& record) {
  cleanup::CleanupIMX6ULL cleanup(kRequiredFreeSpace, std::string(), platform);
  bool cleanupNeeded = false;
  if (!cleanup.RequireCleanup(cleanupNeeded)) {
    return true;
  }
  record.space = SpaceMeasure{cleanup.FreeSpace(), kRequiredFreeSpace};
  if (!cleanupNeeded) {
    return true;
  }
  platform.Log(LOG_DEBUG, "Running cleanup to allow for upgrade\n");
  bool requirementMet = false;
  const bool cleaned = cleanup.PerformCleanup(requirementMet);
  record.space->freeBytes = cleanup.FreeSpace();
  if (!cleaned || !requirementMet) {
    record.reason = "Unable to sufficiently cleanup the OS";
    platform.Log(LOG_ERR, record.reason + "\n");
    return false;
  }
  return true;
}

// Every candidate looked at goes into the record.
bool Locate(Device& platform, PackageTrust& trust, std::string& packagePath, io::UniqueFd& package, RunRecord& record) {
  packagePath.clear();
  const CandidateCheck acceptable = [&trust](const std::string& candidate, int opened,
                                             const upgradeFile::UpgradeFile& parsed, PassedOver& why) {
    return trust.Acceptable(candidate, opened, parsed, why);
  };
  const CandidateSeen seen = [&record](const Candidate& candidate) { NoteCandidate(record, candidate); };
  size_t budget = kCandidatesPerRun;
  return FindUpgradeFile("/tmp/ramdisk/", packagePath, package, acceptable, seen, budget, platform) ||
         FindUpgradeFile("/tmp/", packagePath, package, acceptable, seen, budget, platform);
}

// Installs the library links (for a library the package brought), runs the
// validator (the package's, or the device's own) and removes the start
// marker only when it succeeded. True iff the validator exited with 0 and
// no stop signal came before the marker was removed; after a stop signal
// nothing more is started.
bool InstallAndValidate(Device& platform, const std::string& packagePath, io::UniqueFd& package,
                        const PackageParts& parts, RunRecord& record) {
  if (Interrupted(platform)) {
    return false;
  }
  platform.Unlink(packagePath);
  platform.Sync();
  // The links name a library the package brought; the installed one keeps its own.
  if (parts.library && (!RunStep(platform, "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so") ||
                        !RunStep(platform, "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0"))) {
    return false;
  }
  if (RunValidator(platform, record, parts.validator ? kValidatorCommand : kResidentValidatorCommand) != 0) {
    record.reason = "Filesystem validator failed with status " + std::to_string(record.validatorStatus.value_or(-1));
    platform.Log(LOG_ERR, record.reason + "\n");
    return false;
  }
  record.upgraded = true;
  // I8: the marker goes only once the validator exited 0.
  if (Interrupted(platform)) {
    return false;
  }
  (void)platform.RunCommand("rm /etc/upgrade_started");
  // Once the marker is gone the device runs what was installed, even when a
  // stop signal came meanwhile.
  std::string sha256;
  if (record.packageSha256.empty() && package.Valid() && PackageFileSha256(package.Get(), sha256)) {
    record.packageSha256 = sha256;
  }
  RecordInstalled(platform, record);
  return !Interrupted(platform);
}

}  // namespace

// A stop signal is acted on after each stage and each command; the
// validator, like every command, runs to its end first.
int RunUpgradeStages(Device& platform, const std::string& feederPath, RunRecord& record, TrustLoader loadTrust) {
  EnterStage(platform, record, DriverStage::kSpace);
  if (!MakeRoom(platform, record)) {
    return FinishUpgrade(platform, feederPath, 0, record);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath, record);
  }

  EnterStage(platform, record, DriverStage::kLocate);
  const std::unique_ptr<PackageTrust> trust = loadTrust(platform);
  std::string packagePath;
  io::UniqueFd package;
  if (!Locate(platform, *trust, packagePath, package, record)) {
    record.reason = "Unable to locate upgrade file";
    platform.Log(LOG_ERR, record.reason + "\n");
    return FinishUpgrade(platform, feederPath, 0, record);
  }
  record.packagePath = packagePath;
  struct stat st {};
  if (::fstat(package.Get(), &st) == 0) {
    record.packageSize = static_cast<uint64_t>(st.st_size);
  }

  EnterStage(platform, record, DriverStage::kUnpack);
  PackageParts parts;
  const Unpacked unpacked = trust->Unpack(packagePath, package.Get(), record, parts);
  if (unpacked == Unpacked::kUnparsable || unpacked == Unpacked::kStopped) {
    return FinishUpgrade(platform, feederPath, 0, record);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath, record);
  }

  bool upgraded = false;
  if (unpacked == Unpacked::kDone) {
    // A verified unpack gave installed.json's digest from its one reading:
    // the descriptor is closed now, so the upload, unlinked before the
    // validator starts, no longer holds its room (the RAM, in /tmp/ramdisk)
    // while it runs. An unchecked package's digest is read after the
    // validator, as before: taking it sooner sets libcrypto up for the whole
    // run, about 1.5 MiB more of fwpilot's peak on the device.
    if (!record.packageSha256.empty()) {
      package.Reset();
    }
    EnterStage(platform, record, DriverStage::kValidator);
    upgraded = InstallAndValidate(platform, packagePath, package, parts, record);
  }
  if (Interrupted(platform)) {
    return FinishInterrupted(platform, feederPath, record);
  }

  EnterStage(platform, record, DriverStage::kClosing);
  platform.Sync();
  if (!RunStep(platform, "systemctl preset-all") || !RunStep(platform, "systemctl mask user@example.com")) {
    return FinishInterrupted(platform, feederPath, record);
  }
  if (upgraded) {
    platform.Log(LOG_DEBUG, "Successfully upgraded firmware\n");
  }
  EnterStage(platform, record, DriverStage::kComplete);
  return FinishUpgrade(platform, feederPath, 1, record);
}

}  // namespace norv::upgrader
