/*
 * Loads a private key, signs a statement about a package and rewrites the package with the
 * resulting block at its end. SignPackageFile joins the two halves: WriteSignedPackage copies and
 * hashes the package, then hands the digest to a callback that runs SignStatement, which builds
 * the statement, signs its encoded part and encodes the block. Failures come back as false with a
 * text in error, and results are built in locals and handed over last.
 */
#include "signature/signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "package/header_layout.h"
#include "signature/crypto_handles.h"
#include "signature/sha256.h"

namespace norv::signature {
namespace {

// Reads errno, so it has to be called straight after the step that failed, before another call can
// change it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// libcrypto's passphrase callback: the given passphrase, or a refusal where
// the default callback would prompt.
int GivePassphrase(char* buffer, int size, int /*writing*/, void* user) {
  const auto& passphrase = *static_cast<const std::optional<std::string>*>(user);
  // The size test guards the copy, since buffer holds just size bytes. The passphrase is passed by
  // length, without a terminating zero, and -1 makes the PEM read fail.
  if (!passphrase || passphrase->size() > static_cast<size_t>(size)) {
    return -1;
  }
  std::copy(passphrase->begin(), passphrase->end(), buffer);
  return static_cast<int>(passphrase->size());
}

std::string SizeError(const std::string& path, uint64_t size) {
  return path + ": signed it would be " + std::to_string(size) +
         " bytes; a device opens only packages smaller than 2 GiB (2147483648 bytes)";
}

}  // namespace

bool LoadSigningKey(const std::string& path, const std::optional<std::string>& passphrase, SigningKey& key,
                    std::string& error) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    error = SystemError("cannot open key", path);
    return false;
  }
  // Filled in step by step and moved into key at the end, so a key of a refused algorithm never
  // reaches the caller.
  SigningKey loaded;
  // A copy, because the callback argument is a pointer to non-const void and passphrase is const.
  std::optional<std::string> given = passphrase;
  loaded.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassphrase, &given));
  if (!loaded.key) {
    error = path + (passphrase ? ": not a PEM private key that this passphrase opens"
                               : ": not an unencrypted PEM private key (an encrypted one needs a passphrase)");
    return false;
  }
  std::string reason;
  if (!AlgorithmOfKey(loaded.key.get(), loaded.algorithm, reason)) {
    error = path + ": " + reason;
    return false;
  }
  if (!KeyIdOf(loaded.key.get(), loaded.id)) {
    error = path + ": its identifier cannot be computed";
    return false;
  }
  key = std::move(loaded);
  return true;
}

Statement MakeStatement(Algorithm algorithm, const uint8_t (&keyId)[kSha256Size], uint64_t packageLength,
                        const uint8_t (&packageSha256)[kSha256Size], uint64_t version, const std::string& compatible) {
  Statement statement;
  statement.algorithm = algorithm;
  statement.packageLength = packageLength;
  std::memcpy(statement.packageSha256, packageSha256, kSha256Size);
  std::memcpy(statement.keyId, keyId, kSha256Size);
  statement.version = version;
  statement.compatible = compatible;
  return statement;
}

bool SignMessage(const SigningKey& key, const std::vector<uint8_t>& message, std::vector<uint8_t>& signature,
                 std::string& error) {
  MdContext context(EVP_MD_CTX_new());
  size_t size = 0;
  // With a null output EVP_DigestSign signs nothing and gives the largest size a signature can
  // have, which is checked against the limit before the buffer is allocated.
  if (!context || !StartSignatureContext(context.get(), key.key.get(), key.algorithm, true) ||
      EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1 || size > kMaxSignatureSize) {
    error = "the key cannot sign";
    return false;
  }
  std::vector<uint8_t> made(size);
  if (EVP_DigestSign(context.get(), made.data(), &size, message.data(), message.size()) != 1) {
    error = "signing failed";
    return false;
  }
  // The second call sets size to the bytes really written. An ECDSA signature in DER can be
  // shorter than the maximum, and the unused tail must not get into the block.
  made.resize(size);
  signature = std::move(made);
  return true;
}

bool SignStatement(const SigningKey& key, uint64_t packageLength, const uint8_t (&packageSha256)[kSha256Size],
                   uint64_t version, const std::string& compatible, std::vector<uint8_t>& block, std::string& error) {
  if (!compatible.empty() && !ValidCompatible(compatible)) {
    error = "the product string is not 1 to 128 visible ASCII characters";
    return false;
  }
  const Statement statement = MakeStatement(key.algorithm, key.id, packageLength, packageSha256, version, compatible);
  std::vector<uint8_t> signature;
  if (!SignMessage(key, SignedPart(statement), signature, error)) {
    return false;
  }
  block = EncodeBlock(statement, signature);
  return true;
}

bool WriteSignedPackage(const std::string& path, uint64_t packageEnd, size_t maxBlockSize, const BlockMaker& makeBlock,
                        std::string& error) {
  // The sum must stay below the limit: with 2147483648 bytes as the limit, a package end of
  // 2147483000 allows a block of 647 bytes but not of 648.
  if (packageEnd + maxBlockSize >= upgradeFile::layout::kPackageLimit) {
    error = SizeError(path, packageEnd + maxBlockSize);
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of path, which the final rename would
  // replace instead of its target. O_NONBLOCK keeps the open from waiting for a writer if path is
  // a FIFO.
  io::UniqueFd source = io::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (!source.Valid() || ::fstat(source.Get(), &st) != 0) {
    error = SystemError("cannot open", path);
    return false;
  }
  io::AtomicFile output;
  // The value -1 is chown's way to leave owner and group alone. The mask 07777 keeps the
  // permission, set-id and sticky bits of st_mode and drops the file type.
  if (!output.Create(path, 0600) ||
      !output.SetOwnerAndMode(static_cast<uid_t>(-1), static_cast<gid_t>(-1), st.st_mode & 07777)) {
    error = SystemError("cannot write beside", path);
    return false;
  }
  // One read feeds both the digest and the copy: what is signed is what is
  // written.
  Sha256 sha;
  std::vector<uint8_t> buffer(size_t{64} * 1024);
  uint64_t remaining = packageEnd;
  while (remaining > 0) {
    // The last piece is cut to what is left, so bytes after packageEnd are not read: a package end
    // of 70000 is taken as 65536 and then 4464 bytes.
    const size_t want = remaining < buffer.size() ? static_cast<size_t>(remaining) : buffer.size();
    if (io::ReadFull(source.Get(), buffer.data(), want) != static_cast<ssize_t>(want)) {
      error = path + ": ends before the package end";
      return false;
    }
    sha.Update(buffer.data(), want);
    if (!output.Write(buffer.data(), want)) {
      error = SystemError("cannot write", output.TempPath());
      return false;
    }
    remaining -= want;
  }
  uint8_t digest[kSha256Size];
  std::vector<uint8_t> block;
  // A failed Update shows up here, before a block is made.
  if (!sha.Finish(digest)) {
    error = "SHA-256 failed";
    return false;
  }
  if (!makeBlock(digest, block, error)) {
    return false;
  }
  // Checked again with the real block, since maxBlockSize is just the caller's figure and
  // makeBlock may return more.
  if (packageEnd + block.size() >= upgradeFile::layout::kPackageLimit) {
    error = SizeError(path, packageEnd + block.size());
    return false;
  }
  // Commit comes last: the returns above leave before it, with path not yet replaced.
  if (!output.Write(block.data(), block.size()) || !output.Commit(true)) {
    error = SystemError("cannot write", path);
    return false;
  }
  return true;
}

bool SignPackageFile(const std::string& path, uint64_t packageEnd, const SigningKey& key, uint64_t version,
                     const std::string& compatible, std::string& error) {
  // The key's maximum signature size gives an upper bound for the block. The product string is set
  // in sized because its length counts towards the block as well.
  const size_t maxSignature = static_cast<size_t>(EVP_PKEY_get_size(key.key.get()));
  Statement sized;
  sized.compatible = compatible;
  return WriteSignedPackage(
      path, packageEnd, BlockSize(sized, maxSignature),
      [&](const uint8_t(&digest)[kSha256Size], std::vector<uint8_t>& block, std::string& why) {
        return SignStatement(key, packageEnd, digest, version, compatible, block, why);
      },
      error);
}

}  // namespace norv::signature
