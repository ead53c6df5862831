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
  bool Acceptable(const std::string& /*candidate*/, int /*package*/, const upgradeFile::UpgradeFile& /*parsed*/,
                  PassedOver& why) override {
    why = PassedOver{kPassedNothingTrusted, "no package is trusted"};
    return false;
  }
  Unpacked Unpack(const std::string& /*packagePath*/, int /*package*/, RunRecord& record,
                  PackageParts& /*parts*/) override {
    record.reason = "No package is trusted";
    return Unpacked::kUnparsable;
  }
};

// The locator's code for a reason CheckSignedPackage gave.
const char* SignatureRefusalCode(const std::string& reason) {
  if (reason == signature::kSignatureMissing) {
    return kPassedSignatureMissing;
  }
  if (reason == signature::kNoTrustedKey) {
    return kPassedUntrustedKey;
  }
  if (reason.rfind("version ", 0) == 0) {
    return kPassedVersionOlder;
  }
  return kPassedSignatureInvalid;
}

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
  bool Acceptable(const std::string& candidate, int package, const upgradeFile::UpgradeFile& parsed,
                  PassedOver& why) override {
    const io::UniqueFd fd = upgradeFile::OpenPackageForReading(candidate, package);
    const uint64_t end = signature::PackageEnd(parsed);
    uint8_t digest[signature::kSha256Size];
    why = PassedOver{kPassedSignatureInvalid, signature::kSignatureDoesNotVerify};
    signature::Statement statement;
    if (fd.Valid() && signature::DigestPackage(fd.Get(), end, digest)) {
      if (!signature::CheckSignedPackage(fd.Get(), end, digest, ring_, installedVersion_, statement, why.reason)) {
        why.code = SignatureRefusalCode(why.reason);
      } else if (!signature::Compatible(product_, statement.compatible, why.reason)) {
        why.code = kPassedIncompatible;
      } else {
        return true;
      }
    }
    platform_.Log(LOG_ERR, "Passing over " + candidate + ": " + why.reason + "\n");
    return false;
  }

  // The new version is recorded once the signature vouched for the
  // package and before the first file is put in place, so that whatever the
  // run does to the device from then on, however it ends, no package older
  // than this one is trusted again.
  Unpacked Unpack(const std::string& packagePath, int package, RunRecord& record, PackageParts& parts) override {
    signature::Statement statement;
    std::string message;
    PackageParts chosen;
    const BeforeInstall recordVersion = [this, &record, &packagePath, &chosen](
                                            const signature::Statement& vouched,
                                            const std::vector<ExtractedFile>& extracted, std::string& why) {
      record.trustDecided = true;
      record.signature = PackageSignature{signature::AlgorithmName(vouched.algorithm),
                                          io::LowercaseHex(vouched.keyId, signature::kSha256Size), vouched.version,
                                          vouched.compatible};
      // The file may have changed since the locator chose it; a package for
      // another product neither installs nor raises the version record.
      std::string incompatible;
      if (!signature::Compatible(product_, vouched.compatible, incompatible)) {
        why = "Passing over " + packagePath + ": " + incompatible;
        return false;
      }
      return ChooseValidator(platform_, kExtractions, kExtractionCount, extracted, chosen, why) &&
             RecordVersion(vouched.version, record.versionRecord, why);
    };
    switch (VerifiedUnpack(packagePath, package, kExtractions, kExtractionCount, ring_, installedVersion_, platform_,
                           statement, message, recordVersion, &record.packageSha256)) {
      case UnpackOutcome::kInstalled:
        platform_.Log(LOG_INFO, "Signature of " + packagePath + " verified: key " +
                                    io::LowercaseHex(statement.keyId, signature::kSha256Size) + ", version " +
                                    std::to_string(statement.version) + "\n");
        parts = chosen;
        return Unpacked::kDone;
      case UnpackOutcome::kInvalidPackage:
        record.reason = "Unable to parse file: " + message;
        platform_.Log(LOG_ERR, record.reason + "\n");
        return Unpacked::kUnparsable;
      case UnpackOutcome::kStopped:
        record.reason = message;
        platform_.Log(LOG_ERR, record.reason + "\n");
        return Unpacked::kStopped;
      case UnpackOutcome::kNotInstalled:
        break;
    }
    return ExtractionFailed(platform_, message, record.reason);
  }

 private:
  // Only a higher version is written: an equal one is already recorded.
  // I10: raised before anything is installed; a failure installs nothing.
  bool RecordVersion(uint64_t version, VersionRecord& state, std::string& why) {
    if (version <= installedVersion_) {
      state = VersionRecord::kUnchanged;
      return true;
    }
    std::string reason;
    if (!signature::RecordInstalledVersion(versionFile_, version, reason)) {
      state = VersionRecord::kFailed;
      why = "Unable to record installed version " + std::to_string(version) + ", nothing is installed: " + reason;
      return false;
    }
    state = VersionRecord::kWritten;
    return true;
  }

  Device& platform_;
  signature::KeyRing ring_;
  uint64_t installedVersion_;
  std::string versionFile_;
  std::optional<std::string> product_;  // the device's, none when it names none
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
