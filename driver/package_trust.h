#pragma once

#include <memory>
#include <string>

#include "driver/platform.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {

enum class Unpacked {
  kDone,          // the inner files are in place
  kUnparsable,    // the package is not valid (logged): an early stop
  kNotExtracted,  // valid, but not every inner file could be put in place (logged)
};

// What the device trusts a package for, decided once per run from its key
// folder: without keys every valid package (with one warning); with keys
// only packages signed by one of them, at the installed version or later;
// with a key folder it cannot use, none.
class PackageTrust {
 public:
  virtual ~PackageTrust() = default;

  // Whether the locator may choose this candidate, which the reader parsed
  // as valid. Says why not at LOG_ERR.
  [[nodiscard]] virtual bool Acceptable(const std::string& candidate, const upgradeFile::UpgradeFile& parsed) = 0;

  // Verifies the chosen package and puts the inner files the driver
  // installs in place (driver/extraction.h). Logs what failed, and gives the
  // text of that log line in failure.
  [[nodiscard]] virtual Unpacked Unpack(const std::string& packagePath, std::string& failure) = 0;

  // Called once the validator exited 0.
  virtual void Installed() = 0;
};

// Reads the key folder (and, with keys, the installed version) and logs what
// makes every package untrusted.
[[nodiscard]] std::unique_ptr<PackageTrust> LoadPackageTrust(DriverPlatform& platform);

// The trust of a device without keys: today's reader and extraction.
[[nodiscard]] std::unique_ptr<PackageTrust> UncheckedTrust(DriverPlatform& platform);

}  // namespace norv::upgrader
