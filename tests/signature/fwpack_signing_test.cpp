// fwpack sign, verify, inspect and build --sign-key, in process.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/signature/signature_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/weak_keys.h"

namespace norv::test {
namespace {

using FwpackRun = ProgramRun;

class FwpackSigningTest : public SignatureTest {
 public:
  std::string Key(const std::string& stem) const { return PrivateKeyPath(KeysDir(), stem); }
  std::string Pub(const std::string& stem) const { return PublicKeyPath(KeysDir(), stem); }
};

TEST_F(FwpackSigningTest, SignVerifyAndResignReplacingTheBlock) {
  const std::string package = MakePackage("package");
  const size_t end = FileContent(package).size();
  ASSERT_EQ(::chmod(package.c_str(), 0640), 0);

  FwpackRun signed1 = RunFwpack({"sign", "--key", Key("ed25519"), "--version", "3", package});
  ASSERT_EQ(signed1.status, 0) << signed1.err;
  EXPECT_NE(signed1.out.find("(Ed25519), version 3"), std::string::npos) << signed1.out;
  FwpackRun verified = RunFwpack({"verify", "--key", Pub("other"), "--key", Pub("ed25519"), package});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find(package + ": valid, signed by key "), std::string::npos) << verified.out;

  // Re-signing replaces the block: one block, of the new key.
  ASSERT_EQ(RunFwpack({"sign", "--key", Key("p256"), package}).status, 0);
  const std::string bytes = FileContent(package);
  EXPECT_EQ(bytes.rfind("FWPKGSIG"), bytes.size() - 8);
  EXPECT_EQ(bytes.find("FWPKGSIG"), end);
  EXPECT_EQ(bytes.find("FWPKGSIG", end + 8), bytes.size() - 8);
  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  FwpackRun old = RunFwpack({"verify", "--key", Pub("ed25519"), package});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err, "fwpack verify: " + package + ": no trusted key\n");
  EXPECT_EQ(RunFwpack({"verify", "--key", Pub("p256"), package}).status, 0);

  FwpackRun shown = RunFwpack({"inspect", "--key", Pub("p256"), package});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Signature block at byte " + std::to_string(end)), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  algorithm  ECDSA P-256 SHA-256\n  version    0 (none given)\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("  verifies   yes\n"), std::string::npos) << shown.out;
  FwpackRun other = RunFwpack({"inspect", "--key", Pub("ed25519"), package});
  EXPECT_NE(other.out.find("  verifies   no: no trusted key\n"), std::string::npos) << other.out;
}

TEST_F(FwpackSigningTest, VerifyRefusesWithTheDevicesReason) {
  const std::string package = MakePackage("package");
  FwpackRun unsigned_ = RunFwpack({"verify", "--key", Pub("ed25519"), package});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_EQ(unsigned_.err, "fwpack verify: " + package + ": signature missing\n");
  EXPECT_NE(RunFwpack({"inspect", package}).out.find("Signature: none\n"), std::string::npos);

  ASSERT_EQ(RunFwpack({"sign", "--key", Key("ed25519"), package}).status, 0);
  std::string bytes = FileContent(package);
  bytes[200] = static_cast<char>(bytes[200] ^ 1);
  ASSERT_TRUE(WriteWholeFile(package, bytes));
  FwpackRun damaged = RunFwpack({"verify", "--key", Pub("ed25519"), package});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "fwpack verify: " + package + ": Header MD5 check failed\n");

  EXPECT_EQ(RunFwpack({"verify", package}).status, 2);
  EXPECT_EQ(RunFwpack({"verify", "--key", Pub("rsa2048"), package}).err,
            "fwpack verify: " + Pub("rsa2048") + ": RSA key of 2048 bits: at least 3072 are needed\n");
}

TEST_F(FwpackSigningTest, SignRefusesWeakKeysAndBadVersionsAndLeavesThePackage) {
  const std::string package = MakePackage("package");
  const std::string before = FileContent(package);
  FwpackRun weak = RunFwpack({"sign", "--key", Key("rsa2048"), package});
  EXPECT_EQ(weak.status, 1);
  EXPECT_EQ(weak.err, "fwpack sign: " + Key("rsa2048") + ": RSA key of 2048 bits: at least 3072 are needed\n");
  for (const char* version : {"0", "-1", "x", "18446744073709551616"}) {
    EXPECT_EQ(RunFwpack({"sign", "--key", Key("ed25519"), "--version", version, package}).status, 2) << version;
  }
  EXPECT_EQ(RunFwpack({"sign", package}).status, 2);
  EXPECT_EQ(FileContent(package), before);
  EXPECT_EQ(ListFolder(root_).size(), 6u);  // the five inputs and the package, no temporary
}

TEST_F(FwpackSigningTest, BuildSignsThePackageItWrites) {
  ASSERT_EQ(::mkdir(Path("rootfs").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(Path("rootfs/hello"), "hello\n"));
  ASSERT_TRUE(WriteWholeFile(Path("validator"), "validator\n"));
  ASSERT_TRUE(WriteWholeFile(Path("sqlite"), "sqlite\n"));
  FwpackRun built = RunFwpack({"build", "--rootfs", Path("rootfs"), "--validator", Path("validator"), "--sqlite",
                               Path("sqlite"), "-o", Path("ud1"), "--sign-key", Key("rsa3072"), "--version", "12"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("Signed " + Path("ud1") + ": "), std::string::npos) << built.out;
  FwpackRun verified = RunFwpack({"verify", "--key", Pub("rsa3072"), Path("ud1")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("(RSA-PSS SHA-256), version 12"), std::string::npos) << verified.out;

  EXPECT_EQ(RunFwpack({"build", "--rootfs", Path("rootfs"), "--validator", Path("validator"), "--sqlite",
                       Path("sqlite"), "-o", Path("ud2"), "--version", "12"})
                .status,
            2);
}

// Each weak key with a package whose "signature" was made without any
// private key. Where libcrypto alone accepts that signature, the fixture is
// a working forgery; fwpack refuses the key, so the package never verifies.
TEST_F(FwpackSigningTest, WeakKeysAreRefusedWithTheirForgeries) {
  for (const WeakKeyCase& c :
       WeakKeyCases(FileContent(Pub("rsa3072")), FileContent(Pub("rsa2048")), FileContent(Pub("p256")))) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.pem.empty());
    const std::string keyFile = Path(std::string(c.name) + ".pem");
    ASSERT_TRUE(WriteWholeFile(keyFile, c.pem));
    const std::string package = MakePackage(std::string(c.name) + ".pkg");
    bool accepted = false;
    const signature::Pkey key = ReadPem(c.pem);
    ASSERT_TRUE(AppendForgedBlock(package, EndOf(package), key.get(), c.algorithm, 9, accepted));
    if (c.forgeable) {
      EXPECT_TRUE(accepted) << "the fixture is no forgery";
    }
    FwpackRun verified = RunFwpack({"verify", "--key", keyFile, package});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, "fwpack verify: " + keyFile + ": " + c.reason + "\n");
  }
}

}  // namespace
}  // namespace norv::test
