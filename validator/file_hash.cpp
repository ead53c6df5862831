#include "validator/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "common/fdio.h"
#include "validator/log.h"

namespace norv::upgrader {
namespace {

// Large reads keep the per-call overhead well below the digest's own cost.
constexpr size_t kReadSize = size_t{64} * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string ToHex(const unsigned char* bytes, unsigned int count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{2} * count);
  for (unsigned int i = 0; i < count; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

// SHA-1 of what is left to read from fd, as 40 lowercase hexadecimal characters.
bool HashOpenFile(int fd, std::string& digest) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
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
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(count)) != 1) {
      return false;
    }
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), bytes, &length) != 1) {
    return false;
  }
  digest = ToHex(bytes, length);
  return true;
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
