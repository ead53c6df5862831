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
  explicit Unchecked(Device& platform) : platform_(platform) {}

  bool Acceptable(const std::string& /*candidate*/, int /*package*/, const upgradeFile::UpgradeFile& /*parsed*/,
                  PassedOver& /*why*/) override {
    return true;
  }

  Unpacked Unpack(const std::string& packagePath, int descriptor, RunRecord& record) override {
    record.trustDecided = true;
    std::string& failure = record.reason;
    platform_.Log(LOG_WARNING, "Authenticity of " + packagePath + " not checked: the device holds no signing key\n");
    upgradeFile::UpgradeFile package(packagePath, descriptor);
    if (!package.ParseFile()) {
      failure = "Unable to parse file: " + package.ErrorMessage();
      platform_.Log(LOG_ERR, failure + "\n");
      return Unpacked::kUnparsable;
    }
    for (const Extraction& extraction : kExtractions) {
      if (!package.ExtractFile(extraction.index, extraction.destination, extraction.mode, platform_)) {
        return ExtractionFailed(platform_, package.ErrorMessage(), failure);
      }
    }
    return Unpacked::kDone;
  }

 private:
  Device& platform_;
};

}  // namespace

Unpacked ExtractionFailed(Device& platform, const std::string& why, std::string& failure) {
  failure = "Unable to extract files: " + why;
  platform.Log(LOG_DEBUG, failure + "\n");
  platform.Log(LOG_ERR, "Upgrade stopped at extraction, the validator is not run: " + why + "\n");
  return Unpacked::kNotExtracted;
}

std::unique_ptr<PackageTrust> UncheckedTrust(Device& platform) { return std::make_unique<Unchecked>(platform); }

std::unique_ptr<PackageTrust> LoadPackageTrust(Device& platform) {
#if FWUP_SIGNED_PACKAGES
  return LoadSignedTrust(platform, FWUP_KEY_FOLDER, FWUP_VERSION_FILE, FWUP_COMPATIBLE_FILE);
#else
  return UncheckedTrust(platform);
#endif
}

}  // namespace norv::upgrader
