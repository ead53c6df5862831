/*
 * Supplies the package policy for a device without keys and picks the policy for the build.
 * Accepting is unconditional, so validity rests on the parse, which happens once in the locator
 * and again in unpacking. The signed policy is compiled in only when FWUP_SIGNED_PACKAGES is set.
 */
#include "driver/package_trust.h"

#include <syslog.h>

#include "driver/extraction.h"
#if FWUP_SIGNED_PACKAGES
#include "driver/signed_trust.h"
#endif

namespace norv::upgrader {
namespace {

class Unchecked final : public PackageTrust {
 public:
  explicit Unchecked(DriverPlatform& platform) : platform_(platform) {}

  bool Acceptable(const std::string& /*candidate*/, const upgradeFile::UpgradeFile& /*parsed*/) override {
    return true;
  }

  Unpacked Unpack(const std::string& packagePath, std::string& failure) override {
    platform_.Log(LOG_WARNING, "Authenticity of " + packagePath + " not checked: the device holds no signing key\n");
    // The locator's reader ended with its search, so a new one parses the file again before
    // anything is extracted.
    upgradeFile::UpgradeFile package(packagePath);
    if (!package.ParseFile()) {
      failure = "Unable to parse file: " + package.ErrorMessage();
      platform_.Log(LOG_ERR, failure + "\n");
      return Unpacked::kUnparsable;
    }
    // The first failure ends the loop; files extracted before it are not removed here.
    for (const Extraction& extraction : kExtractions) {
      if (!package.ExtractFile(extraction.index, extraction.destination, extraction.mode)) {
        failure = "Unable to extract files: " + package.ErrorMessage();
        platform_.Log(LOG_ERR, failure + "\n");
        return Unpacked::kNotExtracted;
      }
    }
    return Unpacked::kDone;
  }

  void Installed() override {}

 private:
  DriverPlatform& platform_;
};

}  // namespace

std::unique_ptr<PackageTrust> UncheckedTrust(DriverPlatform& platform) { return std::make_unique<Unchecked>(platform); }

std::unique_ptr<PackageTrust> LoadPackageTrust(DriverPlatform& platform) {
#if FWUP_SIGNED_PACKAGES
  return LoadSignedTrust(platform, FWUP_KEY_FOLDER, FWUP_VERSION_FILE);
#else
  return UncheckedTrust(platform);
#endif
}

}  // namespace norv::upgrader
