#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/device.h"
#include "package/upgrade_file.h"

namespace norv::upgrader {

enum class Unpacked {
  kDone,          // the inner files are in place
  kUnparsable,    // the package is not valid (logged): an early stop
  kNotExtracted,  // valid, but not every inner file could be put in place (logged)
};

// Who vouched for the package a run installed.
struct PackageSigner {
  uint64_t version = 0;
  std::string keyId;       // lowercase hexadecimal SHA-256 of the key
  std::string algorithm;   // signature::AlgorithmName
  std::string compatible;  // the product the statement names, empty: none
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
  // driver installs in place (driver/extraction.h). Logs what failed, and
  // gives the reason in failure.
  [[nodiscard]] virtual Unpacked Unpack(const std::string& packagePath, int package, std::string& failure) = 0;

  // Called once the validator exited 0.
  virtual void Installed() = 0;

  // The signature of the package Unpack put in place; none when unsigned.
  [[nodiscard]] virtual std::optional<PackageSigner> Signer() const { return std::nullopt; }
};

// Logs an extraction that failed for why: the reader's line at LOG_DEBUG,
// then, so that the failure is not lost among details, that the run stopped
// there at LOG_ERR. failure is the reader's line.
[[nodiscard]] Unpacked ExtractionFailed(Device& platform, const std::string& why, std::string& failure);

// Reads the key folder (and, with keys, the installed version) and logs what
// makes every package untrusted.
[[nodiscard]] std::unique_ptr<PackageTrust> LoadPackageTrust(Device& platform);

// How a run decides its trust: LoadPackageTrust, or another in tests.
using TrustLoader = std::unique_ptr<PackageTrust> (*)(Device& platform);

// The trust of a device without keys: today's reader and extraction.
[[nodiscard]] std::unique_ptr<PackageTrust> UncheckedTrust(Device& platform);

}  // namespace norv::upgrader
