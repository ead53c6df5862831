// The device's one pass over a chosen package: what it installs, and that a
// package changed in any byte, cut anywhere in its block, or signed for
// another key, version or package installs nothing and leaves nothing.
#include "driver/verified_unpack.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "common/fdio.h"
#include "signature/block_format.h"
#include "signature/sha256.h"
#include "tests/signature/signature_fixture.h"
#include "tests/support/memory_device.h"
#include "tests/support/reference_digest.h"

namespace norv::test {
namespace {

using upgrader::UnpackOutcome;

class VerifiedUnpackTest : public SignatureTest {
 public:
  void SetUp() override {
    SignatureTest::SetUp();
    ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
    // Filled before extractions_, which is given c_str() pointers into these strings. They are
    // members so that the pointers stay valid for the whole test; do not reassign or resize
    // outputs_ after this.
    outputs_ = {Path("out/treemend"), Path("out/library"), Path("out/database")};
    // The first number picks the inner file: 2 ends up in outputs_[0], which
    // ExpectGenuineInstalled therefore expects to read "genuine inner file 2". Change the two
    // together.
    extractions_[0] = {2, outputs_[0].c_str(), 0700};
    extractions_[1] = {3, outputs_[1].c_str(), 0755};
    extractions_[2] = {4, outputs_[2].c_str(), 0600};
  }

  UnpackOutcome Unpack(const std::string& package, const signature::KeyRing& ring, uint64_t installed,
                       std::string& message) {
    signature::Statement statement;
    return upgrader::VerifiedUnpack(package, -1, extractions_, 3, ring, installed, statement, message);
  }

  // Nothing at all in the output folder: no extraction, no temporary file.
  void ExpectNothingInstalled() { EXPECT_EQ(ListFolder(Path("out")), std::vector<std::string>{}); }

  // The names are in sorted order, as ListFolder gives them, not in the order of outputs_. The
  // mask 07777 removes the file type but keeps the set-id and sticky bits, so an unwanted one of
  // those fails the comparison too.
  void ExpectGenuineInstalled() {
    EXPECT_EQ(ListFolder(Path("out")), (std::vector<std::string>{"database", "library", "treemend"}));
    EXPECT_EQ(FileContent(outputs_[0]), "genuine inner file 2\n");
    EXPECT_EQ(FileContent(outputs_[1]), "genuine inner file 3\n");
    EXPECT_EQ(FileContent(outputs_[2]), "genuine inner file 4\n");
    struct stat st {};
    ASSERT_EQ(::stat(outputs_[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(outputs_[2].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  std::vector<std::string> outputs_;
  upgrader::Extraction extractions_[3] = {};
};

// One row of the table: how to spoil or sign the package, and what must come of it. The reason is
// written without the leading package path, which the test adds.
struct PackageCase {
  const char* name;
  // Makes the package under test from a fresh genuine package at `package`.
  std::function<void(VerifiedUnpackTest&, const std::string& package)> make;
  // Passed to the unpack as the version already on the device; a signed version below it is
  // refused, an equal one is accepted.
  uint64_t installed;
  const char* reason;  // nullptr: installed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PackageCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

class PackageTableTest : public VerifiedUnpackTest, public ::testing::WithParamInterface<PackageCase> {};

// The ring holds only the ed25519 key, so a row signed with "other" meets a device that does not
// trust it. The message is compared whole, so that a package refused for the wrong reason fails
// the row.
TEST_P(PackageTableTest, InstallsOnlyWhatASignatureOfATrustedKeyCovers) {
  const PackageCase& c = GetParam();
  const std::string package = MakePackage("package");
  c.make(*this, package);
  std::string message;
  const UnpackOutcome outcome = Unpack(package, Ring({"ed25519"}), c.installed, message);
  if (c.reason == nullptr) {
    EXPECT_EQ(outcome, UnpackOutcome::kInstalled) << message;
    ExpectGenuineInstalled();
  } else {
    EXPECT_EQ(outcome, UnpackOutcome::kNotInstalled);
    EXPECT_EQ(message, package + ": " + c.reason);
    ExpectNothingInstalled();
  }
}

// Rewrites the whole file with the bytes added. A failed ASSERT returns from this function only,
// so the caller goes on, with the failure recorded.
void Append(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(WriteWholeFile(path, FileContent(path) + bytes));
}

// Each row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores. Sign without a version signs version 0: that passes where installed is 0
// and is refused where it is 1.
INSTANTIATE_TEST_SUITE_P(
    Signature, PackageTableTest,
    ::testing::Values(
        PackageCase{"Signed", [](auto&, const std::string& p) { SignatureTest::Sign(p, "ed25519"); }, 0, nullptr},
        PackageCase{"Unsigned", [](auto&, const std::string&) {}, 0, "signature missing"},
        PackageCase{"SignedByAnotherKey", [](auto&, const std::string& p) { SignatureTest::Sign(p, "other"); }, 0,
                    "no trusted key"},
        PackageCase{"VersionOlderThanInstalled",
                    [](auto&, const std::string& p) { SignatureTest::Sign(p, "ed25519", 3); }, 5,
                    "version 3 is older than installed 5"},
        PackageCase{"VersionEqualToInstalled",
                    [](auto&, const std::string& p) { SignatureTest::Sign(p, "ed25519", 5); }, 5, nullptr},
        PackageCase{"NoVersionOnADeviceThatRecordedOne",
                    [](auto&, const std::string& p) { SignatureTest::Sign(p, "ed25519"); }, 1,
                    "version 0 is older than installed 1"},
        PackageCase{"ResignedByTheTrustedKey",
                    [](auto&, const std::string& p) {
                      // Two signatures in turn: the untrusted key's with version 9, then the
                      // trusted key's with version 2. With 2 installed, the package installs only
                      // if the later signature is the one judged.
                      SignatureTest::Sign(p, "other", 9);
                      SignatureTest::Sign(p, "ed25519", 2);
                    },
                    2, nullptr},
        PackageCase{"TrailingGarbageAfterAValidBlock",
                    [](auto&, const std::string& p) {
                      SignatureTest::Sign(p, "ed25519");
                      // The block itself is intact here, yet the expected reason is that of an
                      // unsigned package, not that of a signature that fails.
                      Append(p, "garbage");
                    },
                    0, "signature missing"},
        PackageCase{"BytesBetweenThePackageEndAndTheBlock",
                    [](auto&, const std::string& p) {
                      SignatureTest::Sign(p, "ed25519");
                      const std::string bytes = FileContent(p);
                      // Taken before the file changes, since EndOf parses it. The extra "x" goes
                      // exactly at this offset, so package and block both keep their bytes and
                      // only their adjacency is broken.
                      const size_t end = SignatureTest::EndOf(p);
                      ASSERT_TRUE(WriteWholeFile(p, bytes.substr(0, end) + "x" + bytes.substr(end)));
                    },
                    0, "signature does not verify"},
        PackageCase{"BlockOfAnotherPackage",
                    [](VerifiedUnpackTest& t, const std::string& p) {
                      // The block comes from a package with other contents, signed by the trusted
                      // key, and is added to the unsigned one. Key and version are therefore
                      // acceptable, and only the tie between block and package contents can refuse
                      // it.
                      const std::string other = t.MakePackage("other", "other");
                      SignatureTest::Sign(other, "ed25519");
                      const std::string bytes = FileContent(other);
                      Append(p, bytes.substr(SignatureTest::EndOf(other)));
                    },
                    0, "signature does not verify"}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

// Every cut of the block, from none of it to all but its last byte.
TEST_F(VerifiedUnpackTest, BlockCutAtEveryByteInstallsNothing) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  const std::string bytes = FileContent(package);
  const size_t end = EndOf(package);
  const signature::KeyRing ring = Ring({"ed25519"});
  // Starts at end, where no block is left, and stops one short of the full size, which would
  // install. The package part stays whole, so each cut must give kNotInstalled rather than
  // kInvalidPackage.
  for (size_t size = end; size < bytes.size(); ++size) {
    ASSERT_TRUE(WriteWholeFile(package, bytes.substr(0, size)));
    std::string message;
    EXPECT_EQ(Unpack(package, ring, 0, message), UnpackOutcome::kNotInstalled) << "cut at " << size;
    ExpectNothingInstalled();
  }
}

// One flipped bit in any byte of the package or the block. Bytes of the
// package fail its own digests or the signed SHA-256, bytes of the block its
// structure or its signature.
TEST_F(VerifiedUnpackTest, OneFlippedByteAnywhereInstallsNothing) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  const std::string bytes = FileContent(package);
  const signature::KeyRing ring = Ring({"ed25519"});
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Starts again from the genuine bytes in each round, so exactly one bit differs. XOR with 1
    // changes any value, for example 0x41 to 0x40.
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    ASSERT_TRUE(WriteWholeFile(package, flipped));
    std::string message;
    // Checks only that nothing was installed: damage to the package can be reported as
    // kInvalidPackage, damage to the block as kNotInstalled.
    EXPECT_NE(Unpack(package, ring, 0, message), UnpackOutcome::kInstalled) << "flipped byte " << at;
    ExpectNothingInstalled();
  }
}

// The package is read from the descriptor the locator opened: another
// signed package renamed over the path since is not what is installed.
TEST_F(VerifiedUnpackTest, ReadsTheOpenPackageNotWhatThePathNamesSince) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519", 4);
  const io::UniqueFd opened = io::Open(package, O_RDONLY);
  ASSERT_TRUE(opened.Valid());
  const std::string other = MakePackage("other", "other");
  Sign(other, "ed25519", 4);
  ASSERT_EQ(::rename(other.c_str(), package.c_str()), 0);

  std::string message;
  signature::Statement statement;
  ASSERT_EQ(upgrader::VerifiedUnpack(package, opened.Get(), extractions_, 3, Ring({"ed25519"}), 4, statement, message),
            UnpackOutcome::kInstalled)
      << message;
  ExpectGenuineInstalled();
}

// Every accepted kind of key signs and verifies; the weak ones are refused
// for signing and for trust.
TEST_F(VerifiedUnpackTest, EveryAcceptedKeyKindSignsAndVerifies) {
  for (const char* stem : {"ed25519", "p256", "rsa3072"}) {
    SCOPED_TRACE(stem);
    const std::string package = MakePackage(std::string("package-") + stem);
    Sign(package, stem, 4);
    std::string message;
    signature::Statement statement;
    ASSERT_EQ(upgrader::VerifiedUnpack(package, -1, extractions_, 3, Ring({"other", stem}), 4, statement, message),
              UnpackOutcome::kInstalled)
        << message;
    EXPECT_EQ(statement.version, 4u);
    ExpectGenuineInstalled();
    for (const std::string& output : outputs_) {
      ASSERT_EQ(::unlink(output.c_str()), 0);
    }
  }
}

// installed.json's digest comes from the one reading: that of the whole
// file, the signature block of every size included; a refused package
// leaves it as it was.
TEST_F(VerifiedUnpackTest, GivesTheWholeFilesDigestFromTheOneReading) {
  const upgrader::Extraction onDevice[] = {
      {2, "/out/treemend", 0700}, {3, "/out/library", 0755}, {4, "/out/database", 0600}};
  for (const char* stem : {"ed25519", "p256", "rsa3072", "untrusted"}) {
    SCOPED_TRACE(stem);
    const bool trusted = std::string(stem) != "untrusted";
    const std::string package = MakePackage(std::string("digest-") + stem);
    Sign(package, trusted ? stem : "other", 4);
    std::string content;
    ASSERT_TRUE(ReadWholeFile(package, content));
    MemoryDevice device;
    device.AddFolder("/out");
    device.freeSpace = 1000;
    signature::Statement statement;
    std::string message;
    std::string digest = "as it was";
    EXPECT_EQ(upgrader::VerifiedUnpack(package, -1, onDevice, 3, Ring({trusted ? stem : "ed25519"}), 0, device,
                                       statement, message, nullptr, &digest),
              trusted ? UnpackOutcome::kInstalled : UnpackOutcome::kNotInstalled)
        << message;
    EXPECT_EQ(digest, trusted ? Sha256Hex(content) : "as it was");
  }
}

TEST_F(VerifiedUnpackTest, WeakKeysAreRefusedForSigningAndForTrust) {
  const struct {
    const char* stem;
    const char* reason;
  } cases[] = {
      {"rsa2048", "RSA key of 2048 bits: at least 3072 are needed"},
      {"p384", "EC key on curve secp384r1: only P-256 is accepted"},
  };
  for (const auto& c : cases) {
    signature::SigningKey key;
    std::string error = "untouched";
    EXPECT_FALSE(signature::LoadSigningKey(PrivateKeyPath(KeysDir(), c.stem), std::nullopt, key, error));
    EXPECT_EQ(error, PrivateKeyPath(KeysDir(), c.stem) + ": " + c.reason);
    signature::PublicKey publicKey;
    std::string reason;
    EXPECT_FALSE(signature::ParsePublicKey(FileContent(PublicKeyPath(KeysDir(), c.stem)), publicKey, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// A key of the right identifier with the wrong algorithm in the statement,
// and a statement whose algorithm names another kind, do not verify.
TEST_F(VerifiedUnpackTest, StatementAlgorithmMustBeTheKeys) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  std::string bytes = FileContent(package);
  // The statement's algorithm byte follows the block's fixed lead. The ASSERT below confirms the
  // offset by finding the value 1 there; if the layout moves, the test stops instead of changing
  // some other byte. The rest of the block is untouched, so the expected reason is a failed
  // signature, not "no trusted key".
  const size_t algorithmAt = EndOf(package) + signature::kBlockLeadSize;
  ASSERT_EQ(bytes[algorithmAt], 1);
  bytes[algorithmAt] = 2;
  ASSERT_TRUE(WriteWholeFile(package, bytes));
  std::string message;
  EXPECT_EQ(Unpack(package, Ring({"ed25519"}), 0, message), UnpackOutcome::kNotInstalled);
  EXPECT_EQ(message, package + ": signature does not verify");
  ExpectNothingInstalled();
}

TEST_F(VerifiedUnpackTest, InvalidPackageReportsTheReadersText) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  std::string bytes = FileContent(package);
  bytes[260] = static_cast<char>(bytes[260] ^ 0x01);  // a payload byte of inner file 0
  ASSERT_TRUE(WriteWholeFile(package, bytes));
  std::string message;
  EXPECT_EQ(Unpack(package, Ring({"ed25519"}), 0, message), UnpackOutcome::kInvalidPackage);
  // The reader's text comes through as it is, without the package path that goes before the
  // reasons for kNotInstalled. The signature no longer covers these bytes either, but the reader's
  // failure is the one reported.
  EXPECT_EQ(message, "Header MD5 check failed");
  ExpectNothingInstalled();
}

// ---- forged blocks, made by hand as an attacker would make them ----

// The statement a key would sign about the package's bytes up to its end.
signature::Statement StatementFor(const std::string& package, const signature::SigningKey& key) {
  signature::Statement statement;
  statement.algorithm = key.algorithm;
  statement.packageLength = SignatureTest::EndOf(package);
  std::memcpy(statement.keyId, key.id, sizeof statement.keyId);
  const std::string bytes = FileContent(package).substr(0, statement.packageLength);
  signature::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  EXPECT_TRUE(sha.Finish(statement.packageSha256));
  return statement;
}

signature::SigningKey KeyOf(const std::string& stem) {
  signature::SigningKey key;
  std::string error;
  EXPECT_TRUE(signature::LoadSigningKey(PrivateKeyPath(SignatureTest::KeysDir(), stem), std::nullopt, key, error))
      << error;
  return key;
}

// key's signature over message: by the key's own scheme, or with
// pkcs1v15 set as RSA PKCS#1 v1.5 over SHA-256, which no block may name.
std::vector<uint8_t> SignBytes(const signature::SigningKey& key, const std::vector<uint8_t>& message,
                               bool pkcs1v15 = false) {
  const signature::MdContext context(EVP_MD_CTX_new());
  const bool started = pkcs1v15 ? EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) == 1
                                : signature::StartSignatureContext(context.get(), key.key.get(), key.algorithm, true);
  size_t size = 0;
  if (!started || EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "cannot sign";
    return {};
  }
  std::vector<uint8_t> signature(size);
  EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()), 1);
  signature.resize(size);
  return signature;
}

// The package's bytes up to its end, then block.
void PutBlock(const std::string& package, const std::vector<uint8_t>& block) {
  const std::string bytes = FileContent(package).substr(0, SignatureTest::EndOf(package));
  ASSERT_TRUE(WriteWholeFile(package, bytes + std::string(block.begin(), block.end())));
}

// Packages of the same length whose inner files are all sound: only the
// signed SHA-256 tells the forgery from the package the block was made for.
TEST_F(VerifiedUnpackTest, GenuineBlockOnAForgeryOfTheSameLengthInstallsNothing) {
  const std::string genuine = MakePackage("genuine");
  const std::string forged = MakePackage("forged", "forgery");
  ASSERT_EQ(FileContent(genuine).size(), FileContent(forged).size());
  Sign(genuine, "ed25519");
  const std::string block = FileContent(genuine).substr(EndOf(genuine));
  Append(forged, block);
  std::string message;
  EXPECT_EQ(Unpack(forged, Ring({"ed25519"}), 0, message), UnpackOutcome::kNotInstalled);
  EXPECT_EQ(message, forged + ": signature does not verify");
  ExpectNothingInstalled();
}

// A block that decodes and names the trusted key, with a signature that is
// no signature of the statement: junk that is not even DER for ECDSA, and
// an RSA PKCS#1 v1.5 signature (which an RSA key does verify) under a
// statement naming each other algorithm.
TEST_F(VerifiedUnpackTest, SignatureOfAnotherSchemeOrJunkInstallsNothing) {
  const struct {
    const char* name;
    const char* stem;
    signature::Algorithm claimed;
    bool pkcs1v15;  // false: junk bytes
  } cases[] = {
      {"junk under P-256", "p256", signature::Algorithm::kEcdsaP256Sha256, false},
      {"junk under RSA", "rsa3072", signature::Algorithm::kRsaPssSha256, false},
      {"junk under Ed25519", "ed25519", signature::Algorithm::kEd25519, false},
      {"RSA PKCS#1 v1.5 named Ed25519", "rsa3072", signature::Algorithm::kEd25519, true},
      {"RSA PKCS#1 v1.5 named ECDSA", "rsa3072", signature::Algorithm::kEcdsaP256Sha256, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = MakePackage("package");
    const signature::SigningKey key = KeyOf(c.stem);
    signature::Statement statement = StatementFor(package, key);
    statement.algorithm = c.claimed;
    const std::vector<uint8_t> signature =
        c.pkcs1v15 ? SignBytes(key, signature::SignedPart(statement), true) : std::vector<uint8_t>(64, 0x5a);
    PutBlock(package, signature::EncodeBlock(statement, signature));
    std::string message;
    EXPECT_EQ(Unpack(package, Ring({c.stem}), 0, message), UnpackOutcome::kNotInstalled);
    EXPECT_EQ(message, package + ": signature does not verify");
    ExpectNothingInstalled();
  }
}

// A block of another format version, or with any of the reserved bytes
// after the algorithm set, is refused even when the trusted key signed it.
TEST_F(VerifiedUnpackTest, SignedBlockOfAnotherFormatInstallsNothing) {
  const struct {
    const char* name;
    size_t at;  // in the signed part
    uint8_t value;
  } cases[] = {
      {"format version 2", 9, 2},
      {"reserved byte 1", signature::kBlockLeadSize + 1, 1},
      {"reserved byte 2", signature::kBlockLeadSize + 2, 1},
      {"reserved byte 3", signature::kBlockLeadSize + 3, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = MakePackage("package");
    const signature::SigningKey key = KeyOf("ed25519");
    const signature::Statement statement = StatementFor(package, key);
    std::vector<uint8_t> part = signature::SignedPart(statement);
    part[c.at] = c.value;
    std::vector<uint8_t> block = signature::EncodeBlock(statement, SignBytes(key, part));
    block[c.at] = c.value;
    PutBlock(package, block);
    std::string message;
    EXPECT_EQ(Unpack(package, Ring({"ed25519"}), 0, message), UnpackOutcome::kNotInstalled);
    EXPECT_EQ(message, package + ": signature does not verify");
    ExpectNothingInstalled();
  }
}

// RSA signs with PSS, SHA-256, MGF1-SHA-256 and a 32-byte salt: a block
// whose signature the openssl command line made with exactly those installs.
TEST_F(VerifiedUnpackTest, RsaPssSignatureOfTheOpensslCommandLineInstalls) {
  const std::string package = MakePackage("package");
  const signature::Statement statement = StatementFor(package, KeyOf("rsa3072"));
  const std::vector<uint8_t> part = signature::SignedPart(statement);
  ASSERT_TRUE(WriteWholeFile(Path("part"), std::string(part.begin(), part.end())));
  const std::string command = "openssl dgst -sha256 -sign '" + PrivateKeyPath(KeysDir(), "rsa3072") +
                              "' -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256"
                              " -out '" +
                              Path("signature") + "' '" + Path("part") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string signature = FileContent(Path("signature"));
  PutBlock(package, signature::EncodeBlock(statement, std::vector<uint8_t>(signature.begin(), signature.end())));
  std::string message;
  EXPECT_EQ(Unpack(package, Ring({"rsa3072"}), 0, message), UnpackOutcome::kInstalled) << message;
  ExpectGenuineInstalled();
}

// The check that the block was read right: the same block, made the same
// way, installs.
TEST_F(VerifiedUnpackTest, HandMadeBlockOfTheTrustedKeyInstalls) {
  const std::string package = MakePackage("package");
  const signature::SigningKey key = KeyOf("p256");
  const signature::Statement statement = StatementFor(package, key);
  PutBlock(package, signature::EncodeBlock(statement, SignBytes(key, signature::SignedPart(statement))));
  std::string message;
  EXPECT_EQ(Unpack(package, Ring({"p256"}), 0, message), UnpackOutcome::kInstalled) << message;
  ExpectGenuineInstalled();
}

// A signed package without the inner file of the last extraction: nothing
// is renamed into place, not even the extractions that were there.
TEST_F(VerifiedUnpackTest, SignedPackageMissingAnExtractedInnerFileInstallsNothing) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(Path("four.inner" + std::to_string(i)));
    ASSERT_TRUE(WriteWholeFile(inputs.back(), "genuine inner file " + std::to_string(i) + "\n"));
  }
  std::string error;
  ASSERT_TRUE(upgradeFile::WritePackage(inputs, Path("four"), error)) << error;
  Sign(Path("four"), "ed25519");
  std::string message;
  EXPECT_EQ(Unpack(Path("four"), Ring({"ed25519"}), 0, message), UnpackOutcome::kNotInstalled);
  EXPECT_EQ(message, "Invalid offset");
  ExpectNothingInstalled();
}

// The largest package is one byte short of 2 GiB: a file of exactly 2 GiB
// (sparse, so it costs no room) is refused as too large before any read.
TEST_F(VerifiedUnpackTest, PackageOfTwoGibibytesIsTooLarge) {
  const struct {
    off_t size;
    const char* message;
  } cases[] = {
      {(off_t{1} << 31) - 1, "Unable to parse header"},
      {off_t{1} << 31, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(WriteWholeFile(Path("huge"), ""));
    ASSERT_EQ(::truncate(Path("huge").c_str(), c.size), 0);
    std::string message;
    EXPECT_EQ(Unpack(Path("huge"), Ring({"ed25519"}), 0, message), UnpackOutcome::kInvalidPackage);
    EXPECT_EQ(message, c.message != nullptr
                           ? std::string(c.message)
                           : "Couldn't open file " + Path("huge") + ": error: " + std::strerror(EOVERFLOW));
    ExpectNothingInstalled();
  }
}

// The tables of damage for every accepted kind of key, not only Ed25519:
// each kind has its own ways to fail (an ECDSA signature that no longer
// parses, an RSA one of the wrong length).
class EveryKeyKindTest : public VerifiedUnpackTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EveryKeyKindTest, OneFlippedByteInTheBlockInstallsNothing) {
  const std::string package = MakePackage("package");
  Sign(package, GetParam());
  const std::string bytes = FileContent(package);
  const signature::KeyRing ring = Ring({GetParam()});
  for (size_t at = EndOf(package); at < bytes.size(); ++at) {
    for (const int bit : {0x01, 0x80}) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ bit);
      ASSERT_TRUE(WriteWholeFile(package, flipped));
      std::string message;
      EXPECT_EQ(Unpack(package, ring, 0, message), UnpackOutcome::kNotInstalled) << "flipped byte " << at;
      ExpectNothingInstalled();
    }
  }
}

TEST_P(EveryKeyKindTest, BlockCutAtEveryByteInstallsNothing) {
  const std::string package = MakePackage("package");
  Sign(package, GetParam());
  const std::string bytes = FileContent(package);
  const signature::KeyRing ring = Ring({GetParam()});
  for (size_t size = EndOf(package); size < bytes.size(); ++size) {
    ASSERT_TRUE(WriteWholeFile(package, bytes.substr(0, size)));
    std::string message;
    EXPECT_EQ(Unpack(package, ring, 0, message), UnpackOutcome::kNotInstalled) << "cut at " << size;
    ExpectNothingInstalled();
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, EveryKeyKindTest, ::testing::Values("ed25519", "p256", "rsa3072"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Each extraction has exactly its own mode, whatever the umask took away
// when its temporary was made.
TEST_F(VerifiedUnpackTest, ExtractionsHaveTheirModesWhateverTheUmask) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  const mode_t saved = ::umask(077);
  std::string message;
  const UnpackOutcome outcome = Unpack(package, Ring({"ed25519"}), 0, message);
  ::umask(saved);
  ASSERT_EQ(outcome, UnpackOutcome::kInstalled) << message;
  const mode_t modes[] = {0700, 0755, 0600};
  for (size_t i = 0; i < 3; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(outputs_[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, modes[i]) << outputs_[i];
  }
}

// An extraction that cannot be renamed into place (a folder stands there)
// fails the install, and no temporary is left behind.
TEST_F(VerifiedUnpackTest, ExtractionThatCannotBeRenamedIsNoInstall) {
  const std::string package = MakePackage("package");
  Sign(package, "ed25519");
  ASSERT_EQ(::mkdir(outputs_[1].c_str(), 0755), 0);
  std::string message;
  EXPECT_EQ(Unpack(package, Ring({"ed25519"}), 0, message), UnpackOutcome::kNotInstalled);
  EXPECT_EQ(message, "Couldn't write extraction file " + outputs_[1] + ": error: " + std::strerror(EISDIR));
  for (const std::string& name : ListFolder(Path("out"))) {
    EXPECT_NE(name[0], '.') << "a temporary is left: " << name;
  }
}

// On a device held in memory: the signed package's files stand there with
// their modes, and a package the signature refuses, or a file the device has
// no room for, leaves the device as it was, its room included.
TEST_F(VerifiedUnpackTest, InstallsThroughTheDeviceOnlyWhatWasVerified) {
  const upgrader::Extraction onDevice[] = {
      {2, "/out/treemend", 0700}, {3, "/out/library", 0755}, {4, "/out/database", 0600}};
  const struct {
    const char* name;
    bool sign;
    uint32_t room;
    UnpackOutcome outcome;
  } cases[] = {
      {"signed", true, 1000, UnpackOutcome::kInstalled},
      {"unsigned", false, 1000, UnpackOutcome::kNotInstalled},
      {"no room for the last file", true, 42, UnpackOutcome::kNotInstalled},
  };
  for (const auto& c : cases) {
    const std::string package = MakePackage(std::string("package-") + c.name);
    if (c.sign) {
      Sign(package, "ed25519");
    }
    MemoryDevice device;
    device.AddFolder("/out");
    device.freeSpace = c.room;
    signature::Statement statement;
    std::string message;
    EXPECT_EQ(upgrader::VerifiedUnpack(package, -1, onDevice, 3, Ring({"ed25519"}), 0, device, statement, message),
              c.outcome)
        << c.name << ": " << message;
    if (c.outcome != UnpackOutcome::kInstalled) {
      std::vector<std::string> names;
      ASSERT_TRUE(device.ListFolder("/out", names));
      EXPECT_EQ(names, (std::vector<std::string>{".", ".."})) << c.name;
      EXPECT_EQ(device.freeSpace, c.room) << c.name;
      continue;
    }
    for (size_t i = 0; i < 3; ++i) {
      const MemoryDevice::Node* node = device.Find(onDevice[i].destination);
      ASSERT_NE(node, nullptr) << onDevice[i].destination;
      EXPECT_EQ(node->content, "genuine inner file " + std::to_string(i + 2) + "\n");
      EXPECT_EQ(node->mode, onDevice[i].mode);
    }
    EXPECT_EQ(device.freeSpace, c.room - 3 * 21);
  }
}

}  // namespace
}  // namespace norv::test
