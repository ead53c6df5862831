/*
 * Produces the message that an outside signer has to sign and later attaches the finished
 * signature to the package. Both steps build the same statement from the key, the package's end,
 * its SHA-256 and the version, and nothing is stored between them. The package, key and version
 * must therefore be the same in both calls, or the signature does not verify.
 */
#include "tools/cli/outside_signature.h"

#include <fcntl.h>

#include "common/fdio.h"
#include "signature/block_format.h"
#include "signature/key_policy.h"
#include "signature/package_check.h"
#include "signature/signer.h"
#include "tools/read/package_signing.h"

namespace norv::tools {
namespace {

// The package's end and the SHA-256 of its bytes up to it, read once.
bool DigestValidPackage(const std::string& path, uint64_t& end, uint8_t (&sha256)[signature::kSha256Size],
                        std::string& error) {
  // The end has to be known first because the digest stops there and leaves out whatever follows,
  // such as an earlier block.
  uint64_t parsedEnd = 0;
  if (!ParsedPackageEnd(path, parsedEnd, error)) {
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
  // from holding up the open.
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.Valid() || !signature::DigestPackage(fd.Get(), parsedEnd, sha256)) {
    error = path + ": cannot be read to its package end";
    return false;
  }
  end = parsedEnd;
  return true;
}

}  // namespace

bool PrintableStatement(const std::string& path, const std::string& publicKey, uint64_t version,
                        std::vector<uint8_t>& message, std::string& error) {
  signature::PublicKey key;
  uint64_t end = 0;
  uint8_t digest[signature::kSha256Size];
  if (!LoadPublicKey(publicKey, key, error) || !DigestValidPackage(path, end, digest, error)) {
    return false;
  }
  message = signature::SignedPart(signature::MakeStatement(key.algorithm, key.id, end, digest, version));
  return true;
}

bool AttachSignature(const std::string& path, const std::string& signatureFile, const std::string& publicKey,
                     uint64_t version, std::string& summary, std::string& error) {
  signature::PublicKey key;
  std::string text;
  uint64_t end = 0;
  if (!LoadPublicKey(publicKey, key, error) ||
      !ReadSmallFile(signatureFile, signature::kMaxSignatureSize, text, error) || !ParsedPackageEnd(path, end, error)) {
    return false;
  }
  const std::vector<uint8_t> signatureBytes(text.begin(), text.end());
  if (signatureBytes.empty()) {
    error = signatureFile + ": empty";
    return false;
  }
  signature::Statement statement;
  // WriteSignedPackage supplies the digest, so the signature is checked during that call and a
  // block is encoded only after it verified. statement is captured by reference because the
  // summary needs it afterwards.
  const auto makeBlock = [&](const uint8_t(&digest)[signature::kSha256Size], std::vector<uint8_t>& block,
                             std::string& why) {
    statement = signature::MakeStatement(key.algorithm, key.id, end, digest, version);
    if (!signature::VerifySignature(key, key.algorithm, signature::SignedPart(statement), signatureBytes)) {
      why = signatureFile + ": does not verify with " + publicKey + " over the statement of " + path +
            " (another key, package or --version?)";
      return false;
    }
    block = signature::EncodeBlock(statement, signatureBytes);
    return true;
  };
  // The size is passed before the block exists: a signature of 64 bytes asks for kMinBlockSize +
  // 64.
  if (!signature::WriteSignedPackage(path, end, signature::kMinBlockSize + signatureBytes.size(), makeBlock, error)) {
    return false;
  }
  summary = std::to_string(end) + " bytes with " + DescribeStatement(statement);
  return true;
}

}  // namespace norv::tools
