#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/package_writer.h"
#include "package/upgrade_file.h"
#include "signature/key_policy.h"
#include "signature/key_ring.h"
#include "signature/package_end.h"
#include "signature/signer.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/package_signing.h"
#include "tests/support/scratch_test.h"
#include "tests/support/test_files.h"

namespace norv::test {

// Helpers are public so that case tables can call them. A scratch folder
// per test, and key pairs of every kind made once in the build tree
// (SIGNATURE_TEST_SCRATCH/keys), with two Ed25519 pairs.
class SignatureTest : public ScratchTest {
 public:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system(("mkdir -p '" + KeysDir() + "'").c_str()), 0);
    for (const auto& [kind, stem] :
         {std::pair{kEd25519, "ed25519"}, std::pair{kEd25519, "other"}, std::pair{kP256, "p256"},
          std::pair{kP384, "p384"}, std::pair{kRsa3072, "rsa3072"}, std::pair{kRsa2048, "rsa2048"}}) {
      ASSERT_TRUE(MakeKeyPair(KeysDir(), kind, stem)) << "openssl could not make " << stem;
    }
  }

  // A package of five small inner files whose contents name `which`.
  std::string MakePackage(const std::string& name, const std::string& which = "genuine") const {
    std::vector<std::string> inputs;
    for (int i = 0; i < 5; ++i) {
      inputs.push_back(Path(name + ".inner" + std::to_string(i)));
      EXPECT_TRUE(WriteWholeFile(inputs.back(), which + " inner file " + std::to_string(i) + "\n"));
    }
    std::string error;
    EXPECT_TRUE(upgradeFile::WritePackage(inputs, Path(name), error)) << error;
    return Path(name);
  }

  static uint64_t EndOf(const std::string& package) { return PackageEndOf(package); }

  static void Sign(const std::string& package, const std::string& stem, uint64_t version = 0) {
    SignPackage(package, KeysDir(), stem, version);
  }

  static signature::KeyRing Ring(const std::vector<std::string>& stems) {
    signature::KeyRing ring;
    for (const std::string& stem : stems) {
      signature::PublicKey key;
      std::string reason;
      EXPECT_TRUE(signature::ParsePublicKey(FileContent(PublicKeyPath(KeysDir(), stem)), key, reason)) << reason;
      ring.Add(std::move(key));
    }
    return ring;
  }

  static std::string KeysDir() { return std::string(SIGNATURE_TEST_SCRATCH) + "/keys"; }
};

}  // namespace norv::test
