#include "driver/signed_trust.h"

#include <syslog.h>

#include "common/hex_text.h"
#include "driver/extraction.h"
#include "driver/verified_unpack.h"
#include "package/package_open.h"
#include "signature/compatibility.h"
#include "signature/installed_version.h"
#include "signature/key_ring.h"
#include "signature/package_check.h"
#include "signature/package_end.h"

namespace norv::upgrader {
namespace {

// A key folder, key or version record the device cannot use: no package is
// trusted, so the locator finds none.
class Nothing final : public PackageTrust {
 public:
  bool Acceptable(const std::string& /*candidate*/, int /*package*/,
                  const upgradeFile::UpgradeFile& /*parsed*/) override {
    return false;
  }
  Unpacked Unpack(const std::string& /*packagePath*/, int /*package*/, std::string& failure) override {
    failure = "No package is trusted";
    return Unpacked::kUnparsable;
  }
  void Installed() override {}
};

class Signed final : public PackageTrust {
 public:
  Signed(Device& platform, signature::KeyRing ring, uint64_t installedVersion, std::string versionFile,
         std::optional<std::string> product)
      : platform_(platform),
        ring_(std::move(ring)),
        installedVersion_(installedVersion),
        versionFile_(std::move(versionFile)),
        product_(std::move(product)) {}

  // The locator's check only chooses a candidate; Unpack verifies again what
  // it installs.
  bool Acceptable(const std::string& candidate, int package, const upgradeFile::UpgradeFile& parsed) override {
    const io::UniqueFd fd = upgradeFile::OpenPackageForReading(candidate, package);
    const uint64_t end = signature::PackageEnd(parsed);
    uint8_t digest[signature::kSha256Size];
    std::string reason = signature::kSignatureDoesNotVerify;
    signature::Statement statement;
    if (fd.Valid() && signature::DigestPackage(fd.Get(), end, digest) &&
        signature::CheckSignedPackage(fd.Get(), end, digest, ring_, installedVersion_, statement, reason) &&
        signature::Compatible(product_, statement.compatible, reason)) {
      return true;
    }
    platform_.Log(LOG_ERR, "Passing over " + candidate + ": " + reason + "\n");
    return false;
  }

  Unpacked Unpack(const std::string& packagePath, int package, std::string& failure) override {
    signature::Statement statement;
    std::string message;
    switch (VerifiedUnpack(packagePath, package, kExtractions, kExtractionCount, ring_, installedVersion_, platform_,
                           statement, message)) {
      case UnpackOutcome::kInstalled:
        // The file may have changed since the locator chose it.
        if (!signature::Compatible(product_, statement.compatible, message)) {
          platform_.Log(LOG_ERR, "Passing over " + packagePath + ": " + message + "\n");
          break;
        }
        signer_ = PackageSigner{statement.version, io::LowercaseHex(statement.keyId, signature::kSha256Size),
                                signature::AlgorithmName(statement.algorithm), statement.compatible};
        signedVersion_ = statement.version;
        platform_.Log(LOG_INFO, "Signature of " + packagePath + " verified: key " +
                                    io::LowercaseHex(statement.keyId, signature::kSha256Size) + ", version " +
                                    std::to_string(statement.version) + "\n");
        return Unpacked::kDone;
      case UnpackOutcome::kInvalidPackage:
        failure = "Unable to parse file: " + message;
        platform_.Log(LOG_ERR, failure + "\n");
        return Unpacked::kUnparsable;
      case UnpackOutcome::kNotInstalled:
        break;
    }
    return ExtractionFailed(platform_, message, failure);
  }

  std::optional<PackageSigner> Signer() const override { return signer_; }

  // Only a higher version is written: an equal one is already recorded.
  // I10: the version record rises only after the validator succeeded.
  void Installed() override {
    std::string reason;
    if (signedVersion_ > installedVersion_ &&
        !signature::RecordInstalledVersion(versionFile_, signedVersion_, reason)) {
      platform_.Log(LOG_ERR,
                    "Unable to record installed version " + std::to_string(signedVersion_) + ": " + reason + "\n");
    }
  }

 private:
  Device& platform_;
  signature::KeyRing ring_;
  uint64_t installedVersion_;
  std::string versionFile_;
  std::optional<std::string> product_;  // the device's, none when it names none
  uint64_t signedVersion_ = 0;
  std::optional<PackageSigner> signer_;
};

}  // namespace

std::unique_ptr<PackageTrust> LoadSignedTrust(Device& platform, const std::string& keyFolder,
                                              const std::string& versionFile, const std::string& compatibleFile) {
  signature::KeyRing ring;
  std::vector<signature::SkippedKey> skipped;
  std::string reason;
  switch (signature::LoadKeyFolder(keyFolder, ring, skipped, reason)) {
    case signature::KeyFolder::kAbsent:
      return UncheckedTrust(platform);
    case signature::KeyFolder::kUnusable:
      platform.Log(LOG_ERR, "Key folder unusable, no package is trusted: " + reason + "\n");
      return std::make_unique<Nothing>();
    case signature::KeyFolder::kLoaded:
      break;
  }
  for (const signature::SkippedKey& key : skipped) {
    platform.Log(LOG_ERR, "Skipping key file " + key.path + ": " + key.reason + "\n");
  }
  if (ring.Empty()) {
    platform.Log(LOG_ERR, "No usable key in " + keyFolder + ", no package is trusted\n");
    return std::make_unique<Nothing>();
  }
  uint64_t installed = 0;
  if (!signature::ReadInstalledVersion(versionFile, installed, reason)) {
    platform.Log(LOG_ERR, "Installed version unreadable, no package is trusted: " + reason + "\n");
    return std::make_unique<Nothing>();
  }
  std::optional<std::string> product;
  if (!compatibleFile.empty() && !signature::ReadDeviceProduct(compatibleFile, product, reason)) {
    platform.Log(LOG_ERR, "Device product unknown, no package is trusted: " + reason + "\n");
    return std::make_unique<Nothing>();
  }
  return std::make_unique<Signed>(platform, std::move(ring), installed, versionFile, std::move(product));
}

}  // namespace norv::upgrader
