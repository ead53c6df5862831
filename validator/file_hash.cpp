#include "validator/file_hash.h"

#include <fcntl.h>

#include <cerrno>

#include "common/fdio.h"
#include "format/sha1_digest.h"
#include "validator/log.h"

namespace norv::upgrader {
namespace {

// Large reads keep the per-call overhead well below the digest's own cost.
constexpr size_t kReadSize = size_t{64} * 1024;

// SHA-1 of what is left to read from fd, as 40 lowercase hexadecimal characters.
bool HashOpenFile(int fd, std::string& digest) {
  format::Sha1Digest sha1;
  if (!sha1.Start()) {
    return false;
  }
  // Not zeroed: only bytes just read are used, and zeroing 64 KiB per file
  // is measurable over a whole tree.
  unsigned char buffer[kReadSize];
  for (;;) {
    ssize_t count = io::ReadOnce(fd, buffer, sizeof buffer);
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      break;
    }
    if (!sha1.Update(buffer, static_cast<size_t>(count))) {
      return false;
    }
  }
  return sha1.Finish(digest);
}

// Compares a digest made of name's content with the expected one.
bool DigestMatches(const std::string& name, const std::string& expectedDigest, const std::string& localDigest,
                   bool debug) {
  if (expectedDigest == localDigest) {
    return true;
  }
  if (debug) {
    PrintLine("Hash mismatch for " + name);
    PrintLine("  Expected: " + expectedDigest);
    PrintLine("  Local: " + localDigest);
  }
  return false;
}

bool ReportUnhashed(const std::string& name, bool debug) {
  if (debug) {
    PrintLine("Unable to generate hash for " + name);
  }
  return false;
}

}  // namespace

bool GenerateFileHash(const std::string& path, std::string& digest) {
  io::UniqueFd fd = io::Open(path, O_RDONLY);
  if (!fd.Valid()) {
    PrintLine("Unable to open \"" + path + "\": Error " + std::to_string(errno));
    return false;
  }
  return HashOpenFile(fd.Get(), digest);
}

bool VerifyFileHash(const std::string& path, const std::string& expectedDigest, bool debug) {
  std::string localDigest;
  if (!GenerateFileHash(path, localDigest)) {
    return ReportUnhashed(path, debug);
  }
  return DigestMatches(path, expectedDigest, localDigest, debug);
}

bool VerifyOpenFileHash(int fd, const std::string& name, const std::string& expectedDigest, bool debug) {
  std::string localDigest;
  if (!HashOpenFile(fd, localDigest)) {
    return ReportUnhashed(name, debug);
  }
  return DigestMatches(name, expectedDigest, localDigest, debug);
}

}  // namespace norv::upgrader
