#pragma once

#include <memory>
#include <string>

#include "device/device.h"
#include "driver/resident_validator.h"
#include "driver/run_record.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {

enum class Unpacked {
  kDone,          // the inner files are in place
  kUnparsable,    // the package is not valid (logged): an early stop
  kNotExtracted,  // valid, but not every inner file could be put in place (logged)
  kStopped,       // vouched for, but the run must stop before installing anything (logged): an early stop
};

// What the device trusts a package for, decided once per run from its key
// folder: without keys every valid package (with one warning); with keys
// only packages signed by one of them, at the installed version or later;
// with a key folder it cannot use, none.
class PackageTrust {
 public:
  virtual ~PackageTrust() = default;

  // Whether the locator may choose this candidate, which the reader parsed
  // as valid from the file open at package. Says why not at LOG_ERR.
  [[nodiscard]] virtual bool Acceptable(const std::string& candidate, int package,
                                        const upgradeFile::UpgradeFile& parsed) = 0;

  // Verifies the chosen package, read from the file the locator opened at
  // package (packagePath names it in messages), and puts the inner files the
  // driver installs in place (driver/extraction.h). Logs what failed and
  // gives the reason in record.reason; notes in record what vouched for the
  // package and what became of the version record. On kDone, parts says
  // which programs the package brought (ChooseValidator decided it before
  // anything was installed; when it refused, the unpack is kStopped).
  [[nodiscard]] virtual Unpacked Unpack(const std::string& packagePath, int package, RunRecord& record,
                                        PackageParts& parts) = 0;
};

// Logs an extraction that failed for why: the reader's line at LOG_DEBUG,
// then, so that the failure is not lost among details, that the run stopped
// there at LOG_ERR. failure is the reader's line.
[[nodiscard]] Unpacked ExtractionFailed(Device& platform, const std::string& why, std::string& failure);

// Logs, at LOG_ERR, why the run stops before installing anything, and gives
// it in failure.
[[nodiscard]] Unpacked UnpackStopped(Device& platform, const std::string& why, std::string& failure);

// Reads the key folder (and, with keys, the installed version) and logs what
// makes every package untrusted.
[[nodiscard]] std::unique_ptr<PackageTrust> LoadPackageTrust(Device& platform);

// How a run decides its trust: LoadPackageTrust, or another in tests.
using TrustLoader = std::unique_ptr<PackageTrust> (*)(Device& platform);

// The trust of a device without keys: today's reader and extraction.
[[nodiscard]] std::unique_ptr<PackageTrust> UncheckedTrust(Device& platform);

}  // namespace norv::upgrader
