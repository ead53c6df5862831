/*
 * Fetches the release index and its detached signature into two anonymous memory files, then
 * checks and parses them in this process. The child started by RunUnprivileged does the network
 * work through the inherited descriptors, and the parent reads the bytes back once it has
 * succeeded. Verification covers the very buffer that is parsed afterwards, so the order of
 * download, read back, verify and parse must stay.
 */
#include "fetch/index_fetch.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/fdio.h"
#include "common/hex_text.h"
#include "signature/detached_signature.h"

namespace norv::fetch {
namespace {

bool ReadBack(int fd, std::vector<uint8_t>& bytes) {
  struct stat st {};
  // The child shares this descriptor's file offset, which may stand past the body after the
  // writes, so the seek to 0 is needed before reading.
  if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return false;
  }
  std::vector<uint8_t> read(static_cast<size_t>(st.st_size));
  if (io::ReadFull(fd, read.data(), read.size()) != static_cast<ssize_t>(read.size())) {
    return false;
  }
  bytes = std::move(read);
  return true;
}

}  // namespace

bool FetchSignedIndex(const FetchConfig& config, const TlsMaterial& tls, const signature::KeyRing& ring,
                      ReleaseIndex& index, std::string& keyId, std::string& error) {
  io::UniqueFd document(::memfd_create("index.json", MFD_CLOEXEC));
  io::UniqueFd signatureFile(::memfd_create("index.json.sig", MFD_CLOEXEC));
  if (!document.Valid() || !signatureFile.Valid()) {
    error = "cannot hold the index in memory";
    return false;
  }
  const std::string sigUrl = config.indexUrl + ".sig";
  if (!RunUnprivileged(
          config.user,
          [&](std::string& childError) {
            // The second transfer runs only when the first is done. Each has its own size limit,
            // and a cut counts as failure here, since nothing is resumed.
            return RunTransfer(config, tls, Transfer{config.indexUrl, document.Get(), 0, config.maxIndexSize, ""},
                               childError) == TransferResult::kDone &&
                   RunTransfer(config, tls, Transfer{sigUrl, signatureFile.Get(), 0, signature::kMaxDetachedSize, ""},
                               childError) == TransferResult::kDone;
          },
          error)) {
    return false;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> signatureBytes;
  signature::DetachedSignature verified;
  if (!ReadBack(document.Get(), bytes) || !ReadBack(signatureFile.Get(), signatureBytes)) {
    error = "cannot read the index back";
    return false;
  }
  if (!signature::VerifyDetached(bytes, signatureBytes, ring, verified, error)) {
    error = "index: " + error;
    return false;
  }
  ReleaseIndex parsed;
  if (!ParseReleaseIndex(std::string(bytes.begin(), bytes.end()), parsed, error)) {
    return false;
  }
  index = std::move(parsed);
  keyId = io::LowercaseHex(verified.keyId, sizeof verified.keyId);
  return true;
}

}  // namespace norv::fetch
