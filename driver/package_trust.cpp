/*
 * Decides how far a package is trusted and puts its inner files in place. The build picks the
 * policy: LoadPackageTrust either reads the key folder or returns the unchecked trust, which
 * accepts every candidate and warns when it unpacks. That unpack parses the package again, reads
 * the head of each inner file, lets ChooseValidator settle which programs will be used, and only
 * then extracts, so a refusal comes before any file is written. The two failure helpers log a stop
 * and fill the caller's reason in one call.
 */
#include "driver/package_trust.h"

#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "common/fdio.h"

#include "driver/extraction.h"
#include "package/package_open.h"
#if FWUP_SIGNED_PACKAGES
#include "driver/signed_trust.h"
#endif

namespace norv::upgrader {
namespace {

// The size and first bytes of each extraction's inner file in the parsed
// package; an extraction past the last inner file ends the list, and its
// ExtractFile says why. False when the package cannot be read.
bool ReadExtractions(const std::string& path, int descriptor, const upgradeFile::UpgradeFile& package,
                     std::vector<ExtractedFile>& extracted) {
  const io::UniqueFd fd = upgradeFile::OpenPackageForReading(path, descriptor);
  if (!fd.Valid()) {
    return false;
  }
  std::vector<ExtractedFile> found;
  for (const Extraction& extraction : kExtractions) {
    if (extraction.index >= package.InnerFiles().size()) {
      break;
    }
    ExtractedFile file;
    file.size = package.InnerFiles()[extraction.index]->FileSize();
    // Takes the smaller of the two sizes, so that a short inner file is read whole and an empty
    // one asks for 0 bytes; the exact-count check below would otherwise refuse them.
    file.head.resize(file.size < kExtractionHeadSize ? file.size : kExtractionHeadSize);
    if (::lseek(fd.Get(), package.PayloadOffsets()[extraction.index], SEEK_SET) < 0 ||
        io::ReadFull(fd.Get(), file.head.data(), file.head.size()) != static_cast<ssize_t>(file.head.size())) {
      return false;
    }
    found.push_back(std::move(file));
  }
  // Handed over only when complete: a failed seek or read leaves the caller's list as it was.
  extracted = std::move(found);
  return true;
}

class Unchecked final : public PackageTrust {
 public:
  explicit Unchecked(Device& platform) : platform_(platform) {}

  bool Acceptable(const std::string& /*candidate*/, int /*package*/,
                  const upgradeFile::UpgradeFile& /*parsed*/) override {
    return true;
  }

  Unpacked Unpack(const std::string& packagePath, int descriptor, RunRecord& record, PackageParts& parts) override {
    record.trustDecided = true;
    // An alias, so whatever the failure helpers write through it lands in the run record.
    std::string& failure = record.reason;
    platform_.Log(LOG_WARNING, "Authenticity of " + packagePath + " not checked: the device holds no signing key\n");
    upgradeFile::UpgradeFile package(packagePath, descriptor);
    if (!package.ParseFile()) {
      failure = "Unable to parse file: " + package.ErrorMessage();
      platform_.Log(LOG_ERR, failure + "\n");
      return Unpacked::kUnparsable;
    }
    std::vector<ExtractedFile> extracted;
    PackageParts chosen;
    std::string why;
    // When ReadExtractions fails, ChooseValidator is not called and why stays empty; that is how
    // the next statement tells an unreadable package from a refusal.
    if (!ReadExtractions(packagePath, descriptor, package, extracted) ||
        !ChooseValidator(platform_, kExtractions, kExtractionCount, extracted, chosen, why)) {
      return UnpackStopped(platform_, why.empty() ? "Unable to read " + packagePath : why, failure);
    }
    for (size_t i = 0; i < kExtractionCount; ++i) {
      const Extraction& extraction = kExtractions[i];
      // The list may be shorter than the table, so the index is checked before the size is read.
      // An entry past its end is not skipped but goes to ExtractFile.
      if (i < extracted.size() && LeftOut(extraction, extracted[i].size)) {
        continue;
      }
      if (!package.ExtractFile(extraction.index, extraction.destination, extraction.mode, platform_)) {
        return ExtractionFailed(platform_, package.ErrorMessage(), failure);
      }
    }
    // Set after the last extraction, so parts is left untouched on every other outcome.
    parts = chosen;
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

Unpacked UnpackStopped(Device& platform, const std::string& why, std::string& failure) {
  failure = why;
  platform.Log(LOG_ERR, failure + "\n");
  return Unpacked::kStopped;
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
