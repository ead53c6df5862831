/*
 * Accepts or refuses an open package. CheckSignedPackage finds the block at the file's end, looks
 * up a key by the identifier the block names, and compares the version only once the signature,
 * length and digest hold. DigestPackage computes a digest from the file itself and moves the
 * descriptor's offset.
 */
#include "signature/package_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/fdio.h"

namespace norv::signature {

bool CheckSignedPackage(int fd, uint64_t packageEnd, const uint8_t (&packageSha256)[kSha256Size], const KeyRing& ring,
                        uint64_t installedVersion, Statement& statement, std::string& reason) {
  struct stat st {};
  uint64_t blockOffset = 0;
  SignatureBlock block;
  const BlockSearch search = ::fstat(fd, &st) != 0
                                 ? BlockSearch::kMissing
                                 : ReadBlockAtEnd(fd, static_cast<uint64_t>(st.st_size), blockOffset, block);
  if (search == BlockSearch::kMissing) {
    reason = kSignatureMissing;
    return false;
  }
  // A block starting at 1010 when the package ends at 1000 would leave 10 bytes outside the
  // digest, so it is refused.
  if (search == BlockSearch::kDamaged || blockOffset != packageEnd) {
    reason = kSignatureDoesNotVerify;
    return false;
  }
  const PublicKey* key = ring.Find(block.statement.keyId);
  if (key == nullptr) {
    reason = kNoTrustedKey;
    return false;
  }
  if (!VerifySignature(*key, block.statement.algorithm, block.signedBytes, block.signature) ||
      block.statement.packageLength != packageEnd ||
      std::memcmp(block.statement.packageSha256, packageSha256, kSha256Size) != 0) {
    reason = kSignatureDoesNotVerify;
    return false;
  }
  // Equal versions pass: 7 over an installed 7 is accepted, 6 over 7 is not.
  if (block.statement.version < installedVersion) {
    reason = "version " + std::to_string(block.statement.version) + " is older than installed " +
             std::to_string(installedVersion);
    return false;
  }
  statement = block.statement;
  return true;
}

bool DigestPackage(int fd, uint64_t end, uint8_t (&sha256)[kSha256Size]) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return false;
  }
  Sha256 sha;
  std::vector<uint8_t> buffer(size_t{64} * 1024);
  uint64_t remaining = end;
  while (remaining > 0) {
    const size_t want = remaining < buffer.size() ? static_cast<size_t>(remaining) : buffer.size();
    // A short read is a failure. With end 70000 the loop asks for 65536 bytes, then 4464.
    if (io::ReadFull(fd, buffer.data(), want) != static_cast<ssize_t>(want)) {
      return false;
    }
    sha.Update(buffer.data(), want);
    remaining -= want;
  }
  return sha.Finish(sha256);
}

}  // namespace norv::signature
