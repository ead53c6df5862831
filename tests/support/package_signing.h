#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "package/upgrade_file.h"
#include "signature/package_end.h"
#include "signature/signer.h"
#include "tests/support/openssl_keys.h"

// Signing a test package as fwpack sign does, with a key pair made by
// MakeKeyPair. For suites that link fw_signing.
namespace norv::test {

// Where the package's inner files end, that is where a signature block goes.
inline uint64_t PackageEndOf(const std::string& package) {
  upgradeFile::UpgradeFile reader(package);
  EXPECT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
  return signature::PackageEnd(reader);
}

// Signs package in place with keyFolder/STEM.key.
inline void SignPackage(const std::string& package, const std::string& keyFolder, const std::string& stem,
                        uint64_t version = 0) {
  signature::SigningKey key;
  std::string error;
  ASSERT_TRUE(signature::LoadSigningKey(PrivateKeyPath(keyFolder, stem), std::nullopt, key, error)) << error;
  ASSERT_TRUE(signature::SignPackageFile(package, PackageEndOf(package), key, version, error)) << error;
}

}  // namespace norv::test
