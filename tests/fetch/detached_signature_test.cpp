/*
 * Signs short documents with a throwaway Ed25519 key and checks which signatures VerifyDetached
 * accepts. The fixture has openssl write a key pair into a temporary folder, then loads the
 * private half into key_ for signing and the public half into ring_ for verifying. Some tests pass
 * the output of SignDetached straight on, whole or changed. Two others fill a DetachedSignature by
 * hand and encode it, to bring in signatures made over a package statement or by the openssl
 * command.
 */
#include "signature/detached_signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "signature/block_format.h"
#include "signature/detached_signer.h"
#include "signature/package_check.h"
#include "signature/sha256.h"
#include "signature/signer.h"

namespace norv::signature {
namespace {

// One Ed25519 key, made with openssl in the test's folder.
class DetachedSignatureTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so the tests can rely on key_ and ring_ being
  // loaded.
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = ::testing::TempDir() + "detached-" + std::to_string(::getpid());
    // The steps are joined with &&, so a failure in one makes the whole status nonzero.
    ASSERT_EQ(std::system(("mkdir -p " + dir_ + " && openssl genpkey -algorithm ed25519 -out " + dir_ +
                           "/k.pem && openssl pkey -in " + dir_ + "/k.pem -pubout -out " + dir_ + "/p.pem")
                              .c_str()),
              0);
    std::string error;
    ASSERT_TRUE(LoadSigningKey(dir_ + "/k.pem", std::nullopt, key_, error)) << error;
    FILE* file = std::fopen((dir_ + "/p.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    char buffer[4096];
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    (void)std::fclose(file);
    PublicKey publicKey;
    // The buffer has no closing NUL, so the string is built from the count read.
    ASSERT_TRUE(ParsePublicKey(std::string(buffer, got), publicKey, error)) << error;
    ring_.Add(std::move(publicKey));
  }
  // Runs even when SetUp failed; rm -f accepts a folder that was never made.
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_;
  SigningKey key_;
  KeyRing ring_;
};

TEST_F(DetachedSignatureTest, VerifiesTheDocumentItSigned) {
  const std::string document = "{\"format\": 1}";
  std::vector<uint8_t> sig;
  std::string error;
  ASSERT_TRUE(SignDetached(key_, document, sig, error)) << error;
  DetachedSignature verified;
  EXPECT_TRUE(VerifyDetached(std::vector<uint8_t>(document.begin(), document.end()), sig, ring_, verified, error))
      << error;
  // Copied into vectors to compare contents, as comparing the arrays themselves would compare
  // addresses.
  EXPECT_EQ(std::vector<uint8_t>(verified.keyId, verified.keyId + kSha256Size),
            std::vector<uint8_t>(key_.id, key_.id + kSha256Size));
}

TEST_F(DetachedSignatureTest, EveryChangedByteOfDocumentOrSignatureIsRefused) {
  const std::string document = "{\"sequence\": 4}";
  std::vector<uint8_t> sig;
  std::string error;
  ASSERT_TRUE(SignDetached(key_, document, sig, error)) << error;
  DetachedSignature verified;
  for (size_t i = 0; i < document.size(); ++i) {
    std::vector<uint8_t> changed(document.begin(), document.end());
    // Flipping the lowest bit always gives a different byte: the opening '{' (0x7B) becomes 'z'
    // (0x7A).
    changed[i] ^= 1;
    EXPECT_FALSE(VerifyDetached(changed, sig, ring_, verified, error)) << "document byte " << i;
  }
  // The encoded form holds more than the raw signature, so changes may be refused for different
  // reasons; only the refusal is checked, not the error text.
  for (size_t i = 0; i < sig.size(); ++i) {
    std::vector<uint8_t> changed = sig;
    changed[i] ^= 1;
    EXPECT_FALSE(
        VerifyDetached(std::vector<uint8_t>(document.begin(), document.end()), changed, ring_, verified, error))
        << "signature byte " << i;
  }
  // Every original byte is intact here, so this shows that one extra byte at the end is enough for
  // refusal.
  sig.push_back(0);
  EXPECT_FALSE(VerifyDetached(std::vector<uint8_t>(document.begin(), document.end()), sig, ring_, verified, error));
}

// A package statement's signature, over bytes that look like a document,
// never passes for a document signature.
TEST_F(DetachedSignatureTest, PackageSignatureDoesNotPassForAnIndexSignature) {
  uint8_t digest[kSha256Size] = {1, 2, 3};
  std::vector<uint8_t> block;
  std::string error;
  ASSERT_TRUE(SignStatement(key_, 1000, digest, 5, "", block, error)) << error;
  SignatureBlock decoded;
  // Decoding gives back the exact bytes the key signed, along with the signature over them.
  ASSERT_TRUE(DecodeBlock(block.data(), block.size(), decoded));
  DetachedSignature forged;
  // Algorithm and key identifier are the real ones, so the key is found and the refusal must come
  // from the signature check itself, as the error below confirms.
  forged.algorithm = key_.algorithm;
  std::copy(std::begin(key_.id), std::end(key_.id), forged.keyId);
  forged.signature = decoded.signature;
  DetachedSignature verified;
  EXPECT_FALSE(VerifyDetached(decoded.signedBytes, EncodeDetached(forged), ring_, verified, error));
  EXPECT_EQ(error, kSignatureDoesNotVerify);
}

// The signed message as the format names it, built here byte by byte and
// signed by openssl outside this code: the text "fwpilot index v1", a NUL,
// the algorithm, the key identifier, the document's SHA-256.
TEST_F(DetachedSignatureTest, MessageOfTheDocumentedFormSignedByOpensslVerifies) {
  const std::string document = "{\"format\": 1, \"sequence\": 9}";
  const std::string tag = "fwpilot index v1";
  std::string message(tag.begin(), tag.end());
  // Added by hand, since the string's iterators stop before its terminating NUL. The whole message
  // is 16 + 1 + 1 + 32 + 32 = 82 bytes.
  message.push_back('\0');
  message.push_back(static_cast<char>(Algorithm::kEd25519));
  // The length is given because the identifier is raw bytes and may contain zeros.
  message.append(reinterpret_cast<const char*>(key_.id), kSha256Size);
  Sha256 sha;
  sha.Update(document.data(), document.size());
  uint8_t digest[kSha256Size] = {};
  ASSERT_TRUE(sha.Finish(digest));
  message.append(reinterpret_cast<const char*>(digest), kSha256Size);
  FILE* out = std::fopen((dir_ + "/message").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // The bytes may sit in the stream's buffer until fclose, which therefore has to come before
  // openssl reads the file.
  ASSERT_EQ(std::fwrite(message.data(), 1, message.size(), out), message.size());
  (void)std::fclose(out);
  // With -rawin openssl takes the message itself rather than a digest made beforehand.
  ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + dir_ + "/k.pem -in " + dir_ + "/message -out " +
                         dir_ + "/raw.sig")
                            .c_str()),
            0);
  FILE* in = std::fopen((dir_ + "/raw.sig").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // Larger than the 64 bytes of an Ed25519 signature, so output that is too long shows up in the
  // count.
  uint8_t raw[256];
  const size_t got = std::fread(raw, 1, sizeof raw, in);
  (void)std::fclose(in);
  ASSERT_EQ(got, 64u);
  DetachedSignature outside;
  outside.algorithm = Algorithm::kEd25519;
  std::copy(std::begin(key_.id), std::end(key_.id), outside.keyId);
  outside.signature.assign(raw, raw + got);
  DetachedSignature verified;
  std::string error;
  EXPECT_TRUE(VerifyDetached(std::vector<uint8_t>(document.begin(), document.end()), EncodeDetached(outside), ring_,
                             verified, error))
      << error;
}

TEST_F(DetachedSignatureTest, UnknownKeyIsNamedAsSuch) {
  const std::string document = "x";
  std::vector<uint8_t> sig;
  std::string error;
  ASSERT_TRUE(SignDetached(key_, document, sig, error)) << error;
  DetachedSignature verified;
  // The signature is valid and only the ring is empty, so the error must tell a missing key apart
  // from a signature that does not verify.
  EXPECT_FALSE(VerifyDetached(std::vector<uint8_t>(document.begin(), document.end()), sig, KeyRing{}, verified, error));
  EXPECT_EQ(error, kNoTrustedKey);
}

}  // namespace
}  // namespace norv::signature
