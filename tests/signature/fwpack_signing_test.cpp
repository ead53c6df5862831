// fwpack sign, verify, inspect and build --sign-key, in process.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/signature/signature_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/weak_keys.h"

namespace norv::test {
namespace {

using FwpackRun = ProgramRun;

// Drives the fwpack commands in process and judges them by exit status, exact error text and the
// bytes left on disk. The tests expect status 0 for success, 1 for a refused key, package or
// signature, and 2 for a command line that is itself wrong. Most of them make a package, sign it
// with a private key picked by its stem and verify it with the public key of the same or another
// stem. Where fwpack must not be its own judge, libcrypto, the openssl command line or a software
// token supplies the key form, the digest or the signature. Refusals are followed by a look at the
// package or its folder, since a refused signing has to leave both as they were.
class FwpackSigningTest : public SignatureTest {
 public:
  std::string Key(const std::string& stem) const { return PrivateKeyPath(KeysDir(), stem); }
  std::string Pub(const std::string& stem) const { return PublicKeyPath(KeysDir(), stem); }
};

TEST_F(FwpackSigningTest, SignVerifyAndResignReplacingTheBlock) {
  const std::string package = MakePackage("package");
  // The length before signing is also the offset at which the signature block has to begin, so it
  // is taken before the first sign and used for the searches below.
  const size_t end = FileContent(package).size();
  // The mode is set to 0640 so that a signing which replaced the file with one of default
  // permissions would show in the stat below.
  ASSERT_EQ(::chmod(package.c_str(), 0640), 0);

  // Version 3 is given here and left out when signing again, which lets the inspect output below
  // show whether anything of the first block survived.
  FwpackRun signed1 = RunFwpack({"sign", "--key", Key("ed25519"), "--version", "3", package});
  ASSERT_EQ(signed1.status, 0) << signed1.err;
  EXPECT_NE(signed1.out.find("(Ed25519), version 3"), std::string::npos) << signed1.out;
  // The signer's key comes second on purpose: verification has to go on past a key that does not
  // match and accept the package if a later one does.
  FwpackRun verified = RunFwpack({"verify", "--key", Pub("other"), "--key", Pub("ed25519"), package});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find(package + ": valid, signed by key "), std::string::npos) << verified.out;

  // Re-signing replaces the block: one block, of the new key.
  ASSERT_EQ(RunFwpack({"sign", "--key", Key("p256"), package}).status, 0);
  const std::string bytes = FileContent(package);
  // The magic stands at both ends of a block, so one block means exactly two hits: the last in the
  // final 8 bytes, the first at the old package end, and the next one after that again the final
  // one. Had signing appended a second block after the first, the third search would stop at an
  // earlier hit.
  EXPECT_EQ(bytes.rfind("FWPKGSIG"), bytes.size() - 8);
  EXPECT_EQ(bytes.find("FWPKGSIG"), end);
  EXPECT_EQ(bytes.find("FWPKGSIG", end + 8), bytes.size() - 8);
  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits, including
  // set-user-ID, set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The Ed25519 signature went with the replaced block, so the key that verified a moment ago now
  // fails as any unrelated key would.
  FwpackRun old = RunFwpack({"verify", "--key", Pub("ed25519"), package});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err, "fwpack verify: " + package + ": no trusted key\n");
  EXPECT_EQ(RunFwpack({"verify", "--key", Pub("p256"), package}).status, 0);

  FwpackRun shown = RunFwpack({"inspect", "--key", Pub("p256"), package});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Signature block at byte " + std::to_string(end)), std::string::npos) << shown.out;
  // Version 0 stands for a signing without --version. Seeing 3 here would mean that the replaced
  // block's version was carried over.
  EXPECT_NE(shown.out.find("  algorithm  ECDSA P-256 SHA-256\n  version    0 (none given)\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("  verifies   yes\n"), std::string::npos) << shown.out;
  FwpackRun other = RunFwpack({"inspect", "--key", Pub("ed25519"), package});
  EXPECT_NE(other.out.find("  verifies   no: no trusted key\n"), std::string::npos) << other.out;
}

// Takes one package through three states, unsigned, signed and damaged after signing, and pins the
// full error line of each, because the wording is part of what is tested.
TEST_F(FwpackSigningTest, VerifyRefusesWithTheDevicesReason) {
  const std::string package = MakePackage("package");
  FwpackRun unsigned_ = RunFwpack({"verify", "--key", Pub("ed25519"), package});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_EQ(unsigned_.err, "fwpack verify: " + package + ": signature missing\n");
  EXPECT_NE(RunFwpack({"inspect", package}).out.find("Signature: none\n"), std::string::npos);

  ASSERT_EQ(RunFwpack({"sign", "--key", Key("ed25519"), package}).status, 0);
  std::string bytes = FileContent(package);
  // One bit is flipped inside the package and not in its signature block. The expected text is
  // that of the MD5 check, so damage of this kind is reported as such and not as a signature that
  // fails.
  bytes[200] = static_cast<char>(bytes[200] ^ 1);
  ASSERT_TRUE(WriteWholeFile(package, bytes));
  FwpackRun damaged = RunFwpack({"verify", "--key", Pub("ed25519"), package});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "fwpack verify: " + package + ": Header MD5 check failed\n");

  // Leaving out --key is an error in the command line and gives 2, unlike a package that is
  // refused, which gives 1. The next check expects the message to name the key file and not the
  // package, as the fault lies with the key.
  EXPECT_EQ(RunFwpack({"verify", package}).status, 2);
  EXPECT_EQ(RunFwpack({"verify", "--key", Pub("rsa2048"), package}).err,
            "fwpack verify: " + Pub("rsa2048") + ": RSA key of 2048 bits: at least 3072 are needed\n");
}

// Runs six signings that must fail, one with a short RSA key, four with bad versions and one
// without a key, and only then compares the package, so a single comparison covers them all.
TEST_F(FwpackSigningTest, SignRefusesWeakKeysAndBadVersionsAndLeavesThePackage) {
  const std::string package = MakePackage("package");
  const std::string before = FileContent(package);
  FwpackRun weak = RunFwpack({"sign", "--key", Key("rsa2048"), package});
  EXPECT_EQ(weak.status, 1);
  EXPECT_EQ(weak.err, "fwpack sign: " + Key("rsa2048") + ": RSA key of 2048 bits: at least 3072 are needed\n");
  // The values lie just outside the accepted range or are no number: 0 is what an absent version
  // reads as, -1 is below it, and 18446744073709551616 is 2^64, one more than a uint64_t holds.
  for (const char* version : {"0", "-1", "x", "18446744073709551616"}) {
    EXPECT_EQ(RunFwpack({"sign", "--key", Key("ed25519"), "--version", version, package}).status, 2) << version;
  }
  EXPECT_EQ(RunFwpack({"sign", package}).status, 2);
  EXPECT_EQ(FileContent(package), before);
  // A temporary file left behind by any of the refused runs would raise the count to 7.
  EXPECT_EQ(ListFolder(root_).size(), 6u);  // the five inputs and the package, no temporary
}

// Signing as part of build has to give a package that a separate verify accepts, with the
// algorithm and version asked for.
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

  // The same command without --sign-key: a version has no place to go in an unsigned package, so
  // it is refused as a usage error instead of being dropped silently.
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
    // An empty PEM means that the case could not be built. Without this stop, verify would still
    // refuse the file, but for a reason that has nothing to do with the case.
    ASSERT_FALSE(c.pem.empty());
    const std::string keyFile = Path(std::string(c.name) + ".pem");
    ASSERT_TRUE(WriteWholeFile(keyFile, c.pem));
    const std::string package = MakePackage(std::string(c.name) + ".pkg");
    bool accepted = false;
    const signature::Pkey key = ReadPem(c.pem);
    // The block is appended by the helper and not by fwpack sign, which would refuse such a key.
    // The helper reports through accepted whether libcrypto took the signature.
    ASSERT_TRUE(AppendForgedBlock(package, EndOf(package), key.get(), c.algorithm, 9, accepted));
    // Only cases marked forgeable have to be accepted by libcrypto; for the others the refusal of
    // the key is all that is checked.
    if (c.forgeable) {
      EXPECT_TRUE(accepted) << "the fixture is no forgery";
    }
    FwpackRun verified = RunFwpack({"verify", "--key", keyFile, package});
    EXPECT_EQ(verified.status, 1);
    // The message names the key file, which shows that the key was refused for itself and not
    // because the signature failed to match.
    EXPECT_EQ(verified.err, "fwpack verify: " + keyFile + ": " + c.reason + "\n");
  }
}

// Runs a shell command line; true when it exited 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The same P-256 key written compressed or with explicit parameters has the
// identifier of its usual form, so a package it signed verifies with any of
// them; the identifiers of keys as openssl writes them are their DER's
// SHA-256, as before.
TEST_F(FwpackSigningTest, OneKeyHasOneIdentifierWhateverItsEncoding) {
  const std::string package = MakePackage("package");
  // The package is signed once, with the key in its usual form; each encoding below then has to
  // lead to the same identifier for its key to be found.
  ASSERT_EQ(RunFwpack({"sign", "--key", Key("p256"), package}).status, 0);
  // The compressed form stores the point as x and the parity of y; the explicit form below spells
  // out the curve's parameters instead of naming the curve. Both change the file's DER, so a hash
  // over the DER as read would differ.
  ASSERT_TRUE(Shell("openssl pkey -pubin -in '" + Pub("p256") + "' -ec_conv_form compressed -out '" +
                    Path("compressed.pem") + "' 2>/dev/null"));
  ASSERT_TRUE(Shell("openssl pkey -pubin -in '" + Pub("p256") + "' -ec_param_enc explicit -out '" +
                    Path("explicit.pem") + "' 2>/dev/null"));
  // Confirms that openssl really wrote other encodings. If it had copied the input, the loop below
  // would test one file three times and prove nothing.
  ASSERT_NE(FileContent(Path("compressed.pem")), FileContent(Pub("p256")));
  ASSERT_NE(FileContent(Path("explicit.pem")), FileContent(Pub("p256")));
  for (const std::string& form : {Pub("p256"), Path("compressed.pem"), Path("explicit.pem")}) {
    SCOPED_TRACE(form);
    FwpackRun verified = RunFwpack({"verify", "--key", form, package});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
  // For keys in their usual form the identifier is checked against an independent source: openssl
  // writes the DER, EVP_Digest hashes it, and ParsePublicKey has to arrive at the same bytes.
  for (const char* stem : {"ed25519", "p256", "rsa3072"}) {
    SCOPED_TRACE(stem);
    ASSERT_TRUE(Shell("openssl pkey -pubin -in '" + Pub(stem) + "' -outform DER -out '" + Path("der") + "'"));
    const std::string der = FileContent(Path("der"));
    uint8_t expected[signature::kSha256Size];
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), expected, nullptr, EVP_sha256(), nullptr), 1);
    signature::PublicKey key;
    std::string reason;
    ASSERT_TRUE(signature::ParsePublicKey(FileContent(Pub(stem)), key, reason)) << reason;
    // Both strings are built from pointer ranges because a digest may contain zero bytes, at which
    // a C string would end. The comparison also fails if the two arrays differ in size.
    EXPECT_EQ(std::string(key.id, key.id + sizeof key.id), std::string(expected, expected + sizeof expected));
  }
}

// A key file is exactly one PUBLIC KEY block with only white space around.
TEST_F(FwpackSigningTest, AKeyFileHoldsOneKeyAndNothingElse) {
  const std::string key = FileContent(Pub("ed25519"));
  // Only the BEGIN and END lines matter here; the body is a stub and no real certificate. It
  // serves to show that blocks are counted whatever their label.
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The cases separate three refusals: more than one block, one good block with other bytes around
  // it, and no public key block at all. A lone certificate therefore reads as no key, while a
  // certificate beside a key counts as two blocks.
  const struct {
    const char* name;
    std::string text;
    const char* reason;  // nullptr: usable
  } cases[] = {
      {"plain", key, nullptr},
      {"white space around", "\n  " + key + "\r\n\n", nullptr},
      {"two keys", key + FileContent(Pub("p256")), "holds 2 PEM blocks: a key file holds one PUBLIC KEY"},
      {"certificate first", certificate + key, "holds 2 PEM blocks: a key file holds one PUBLIC KEY"},
      {"trailing bytes", key + "x", "bytes outside its PUBLIC KEY block"},
      {"leading text", "maker key\n" + key, "bytes outside its PUBLIC KEY block"},
      {"certificate only", certificate, "not a PEM public key"},
      {"empty", "", "not a PEM public key"},
  };
  // One signed package serves all cases, so a change in the outcome can come only from the
  // contents of key.pem, which each case overwrites.
  const std::string package = MakePackage("package");
  ASSERT_EQ(RunFwpack({"sign", "--key", Key("ed25519"), package}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(Path("key.pem"), c.text));
    FwpackRun verified = RunFwpack({"verify", "--key", Path("key.pem"), package});
    if (c.reason == nullptr) {
      EXPECT_EQ(verified.status, 0) << verified.err;
    } else {
      EXPECT_EQ(verified.status, 1);
      EXPECT_EQ(verified.err, "fwpack verify: " + Path("key.pem") + ": " + c.reason + "\n");
    }
  }
}

// A package that signed would reach 2 GiB is refused and left as it was. The
// package is sparse: one inner file of zeros that ends 100 bytes short of
// the limit.
TEST_F(FwpackSigningTest, SignRefusesAPackageThatSignedWouldReachTwoGiB) {
  // The two 128-byte headers take 256 bytes, so the file ends at 2147483648 - 100 = 2147483548
  // bytes. The block adds 110 + 64 = 174, which gives 2147483722, or 74 bytes past the limit.
  constexpr uint32_t kPayload = (uint32_t{1} << 31) - 256 - 100;
  const std::string package = Path("big");
  uint8_t header[128] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
  uint8_t inner[128] = {0xF1, 0xE2, 0xD3, 0xC4};
  for (int i = 0; i < 4; ++i) {
    // The payload size is written big-endian into both headers, most significant byte first:
    // 2147483292 is 0x7FFFFE9C, so the bytes are 7F, FF, FE, 9C.
    header[88 + i] = static_cast<uint8_t>(kPayload >> (24 - 8 * i));
    inner[12 + i] = static_cast<uint8_t>(kPayload >> (24 - 8 * i));
  }
  unsigned int size = 0;
  // The digest covers the first 112 bytes and fills the last 16 of the header, so the size has to
  // be in place before this call.
  ASSERT_EQ(EVP_Digest(header, 112, header + 112, &size, EVP_md5(), nullptr), 1);
  signature::MdContext md5(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr), 1);
  // The inner digest runs over the first 112 bytes of its header and then the payload, which is
  // fed in pieces so that 2 GiB need not be held in memory.
  ASSERT_EQ(EVP_DigestUpdate(md5.get(), inner, 112), 1);
  const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  for (uint64_t left = kPayload; left > 0;) {
    // The payload takes 2047 full pieces of 1 MiB and a last one of 1048576 - 356 = 1048220 bytes;
    // the smaller of the two sizes keeps left from wrapping below zero.
    const size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
    ASSERT_EQ(EVP_DigestUpdate(md5.get(), zeros.data(), n), 1);
    left -= n;
  }
  ASSERT_EQ(EVP_DigestFinal_ex(md5.get(), inner + 112, &size), 1);
  ASSERT_TRUE(WriteWholeFile(package, std::string(header, header + 128) + std::string(inner, inner + 128)));
  // Only the 256 header bytes were written. Extending the file leaves a hole that reads as zeros,
  // which is the payload hashed above, so the digests hold while almost no disk space is used.
  ASSERT_EQ(::truncate(package.c_str(), off_t{256} + kPayload), 0);

  FwpackRun refused = RunFwpack({"sign", "--key", Key("ed25519"), package});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "fwpack sign: " + package + ": signed it would be " +
                             std::to_string((uint64_t{1} << 31) - 100 + 110 + 64) +
                             " bytes; a device opens only packages smaller than 2 GiB (2147483648 bytes)\n");
  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{256} + kPayload);
  // st_blocks counts units of 512 bytes. The hole keeps the total far under 1 MiB, whereas a copy
  // that wrote out the zeros would take about 2 GiB, so this catches a rewrite that left size and
  // contents the same.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20) << "the package was rewritten";
  EXPECT_EQ(ListFolder(root_).size(), 1u);
}

// A passphrase-protected key opens from a file or a variable, never a prompt.
TEST_F(FwpackSigningTest, EncryptedKeyOpensWithItsPassphrase) {
  ASSERT_TRUE(
      Shell("openssl pkey -in '" + Key("p256") + "' -aes256 -passout pass:sesame -out '" + Path("locked.key") + "'"));
  // The file ends in a newline while the key was locked without one, so the line end must not be
  // taken as part of the passphrase.
  ASSERT_TRUE(WriteWholeFile(Path("pass"), "sesame\n"));
  ASSERT_TRUE(WriteWholeFile(Path("wrong"), "open\n"));
  ASSERT_EQ(::setenv("FWPACK_TEST_PASSPHRASE", "sesame", 1), 0);
  const std::string package = MakePackage("package");
  const struct {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string err;
  } cases[] = {
      {"from a file", {"--passphrase-file", Path("pass")}, 0, ""},
      {"from the environment", {"--passphrase-env", "FWPACK_TEST_PASSPHRASE"}, 0, ""},
      {"none",
       {},
       1,
       "fwpack sign: " + Path("locked.key") +
           ": not an unencrypted PEM private key (an encrypted one needs a passphrase)\n"},
      {"wrong",
       {"--passphrase-file", Path("wrong")},
       1,
       "fwpack sign: " + Path("locked.key") + ": not a PEM private key that this passphrase opens\n"},
      {"unset variable",
       {"--passphrase-env", "FWPACK_TEST_UNSET"},
       1,
       "fwpack sign: the environment variable FWPACK_TEST_UNSET is not set\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a package signed with another key. Otherwise the P-256 block from an
    // earlier successful case would still be there and the verify at the end would pass after a
    // refused signing.
    ASSERT_EQ(RunFwpack({"sign", "--key", Key("ed25519"), package}).status, 0);
    std::vector<std::string> args = {"sign", "--key", Path("locked.key")};
    // The options go in before the package path, which stays the last argument.
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(package);
    FwpackRun run = RunFwpack(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // After a refusal the Ed25519 block is still in place, so the P-256 key has to find no match.
    EXPECT_EQ(RunFwpack({"verify", "--key", Pub("p256"), package}).status, c.status == 0 ? 0 : 1);
  }
}

// The two-step form with an outside signer: the openssl command line for a
// key file, and keys made inside a software token signed through its
// PKCS#11 engine. A signature over another statement is refused.
TEST_F(FwpackSigningTest, TwoStepSigningWithOutsideSigners) {
  const std::string token = Path("token");
  ASSERT_EQ(::mkdir(token.c_str(), 0700), 0);
  // The token store is placed inside the test's own folder, so keys made here do not end up in the
  // machine's configured store.
  ASSERT_TRUE(WriteWholeFile(Path("softhsm2.conf"),
                             "directories.tokendir = " + token + "\nobjectstore.backend = file\nlog.level = ERROR\n"));
  ASSERT_TRUE(WriteWholeFile(Path("openssl.cnf"),
                             "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                             "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = /usr/lib/softhsm/libsofthsm2.so\n"
                             "init = 0\n"));
  // Both settings are put in front of a command and hold for that command alone, so the test
  // process and the plain openssl calls keep their usual configuration.
  const std::string env = "SOFTHSM2_CONF='" + Path("softhsm2.conf") + "' OPENSSL_CONF='" + Path("openssl.cnf") + "' ";
  const std::string tool = env + "pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label t ";
  ASSERT_TRUE(Shell(env + "softhsm2-util --init-token --free --label t --pin 1234 --so-pin 5678 >/dev/null"));
  for (const auto& [id, type, label] : {std::tuple{"01", "EC:prime256v1", "p256"}, {"02", "rsa:3072", "rsa"}}) {
    ASSERT_TRUE(Shell(tool + "--login --pin 1234 --keypairgen --key-type " + type + " --id " + id + " --label " +
                      label + " >/dev/null"));
    // The token gives out only the public half, as DER. It is turned into PEM next because that is
    // the form in which fwpack takes a key.
    ASSERT_TRUE(Shell(tool + "--read-object --type pubkey --id " + id + " -o '" + Path(label) + ".der' >/dev/null"));
    ASSERT_TRUE(Shell("openssl pkey -pubin -inform DER -in '" + Path(label) + ".der' -out '" + Path(label) + ".pem'"));
  }
  // The salt is 32 bytes, the length of a SHA-256 digest, and MGF1 uses SHA-256 too. These are
  // stated because openssl's defaults for PSS may differ from what the verifier expects.
  const std::string pss =
      " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 "
      "-pkeyopt rsa_mgf1_md:sha256";
  // The token cases sign a digest made beforehand, whereas the Ed25519 command gets the whole
  // statement through -rawin, since that algorithm does its own hashing. The closing && keeps a
  // failed digest from being followed by a signature over an old one.
  const std::string digest = "openssl dgst -sha256 -binary '" + Path("statement") + "' > '" + Path("digest") + "' && ";
  // The string ends inside an open quote, right after object=. Each case adds the key's label and
  // the closing quote.
  const std::string engine = env + "openssl pkeyutl -engine pkcs11 -keyform engine -sign -in '" + Path("digest") +
                             "' -out '" + Path("sig") + "' -inkey 'pkcs11:token=t;type=private;pin-value=1234;object=";
  const struct {
    const char* name;
    std::string publicKey;
    std::string signCommand;  // reads Path("statement"), writes Path("sig")
    const char* algorithm;
  } cases[] = {
      {"Ed25519 key file", Pub("ed25519"),
       "openssl pkeyutl -sign -rawin -inkey '" + Key("ed25519") + "' -in '" + Path("statement") + "' -out '" +
           Path("sig") + "'",
       "Ed25519"},
      {"P-256 in a token", Path("p256.pem"), digest + engine + "p256' 2>/dev/null", "ECDSA P-256 SHA-256"},
      {"RSA-3072 in a token", Path("rsa.pem"), digest + engine + "rsa'" + pss + " 2>/dev/null", "RSA-PSS SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = MakePackage("package");
    // First step: the statement goes to standard output as raw bytes for the outside signer. The
    // public key and version are given already here, and the same two have to be repeated when the
    // signature is attached.
    FwpackRun statement =
        RunFwpack({"sign", "--print-statement", "--public-key", c.publicKey, "--version", "4", package});
    ASSERT_EQ(statement.status, 0) << statement.err;
    ASSERT_EQ(statement.out.size(), 96u);
    // The explicit length of 12 is needed because the literal holds zero bytes, at which a plain C
    // string would be cut to the 8 letters.
    EXPECT_EQ(statement.out.substr(0, 12), std::string("FWPKGSIG\0\1\0\x54", 12));
    ASSERT_TRUE(WriteWholeFile(Path("statement"), statement.out));
    ASSERT_TRUE(Shell(c.signCommand));

    // Attached with another version, the statement differs: refused.
    const std::string before = FileContent(package);
    // The signature was made over a statement with version 4. Asking for 5 builds another
    // statement, so the signature must fail before anything is written.
    FwpackRun other =
        RunFwpack({"sign", "--attach-signature", Path("sig"), "--public-key", c.publicKey, "--version", "5", package});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("does not verify"), std::string::npos) << other.err;
    EXPECT_EQ(FileContent(package), before);

    FwpackRun attached =
        RunFwpack({"sign", "--attach-signature", Path("sig"), "--public-key", c.publicKey, "--version", "4", package});
    ASSERT_EQ(attached.status, 0) << attached.err;
    FwpackRun verified = RunFwpack({"verify", "--key", c.publicKey, package});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find(std::string("(") + c.algorithm + "), version 4"), std::string::npos) << verified.out;
    // The first 96 bytes of the attached block have to be the very statement that was printed, as
    // this is what the outside key signed.
    EXPECT_EQ(FileContent(package).substr(EndOf(package), 96), statement.out);
  }
}

}  // namespace
}  // namespace norv::test
