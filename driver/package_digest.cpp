/*
 * Hashes an open package file with SHA-256 and gives the digest as lowercase hex; a build without
 * signed packages reports failure instead.
 */
#include <sys/types.h>
#include <unistd.h>

#include "driver/installed_record.h"
#if FWUP_SIGNED_PACKAGES
#include "common/fdio.h"
#include "common/hex_text.h"
#include "signature/sha256.h"
#endif

namespace norv::upgrader {

#if FWUP_SIGNED_PACKAGES
// From offset 0, wherever the descriptor stood: the run is done with it.
bool PackageFileSha256(int descriptor, std::string& hex) {
  if (::lseek(descriptor, 0, SEEK_SET) != 0) {
    return false;
  }
  signature::Sha256 sha;
  char buffer[65536];
  for (;;) {
    const ssize_t got = io::ReadFull(descriptor, buffer, sizeof buffer);
    if (got < 0) {
      return false;
    }
    sha.Update(buffer, static_cast<size_t>(got));
    // A short count is taken as the end of the file: one of exactly 65536 bytes takes a second
    // read, which gives 0 and adds nothing to the hash.
    if (static_cast<size_t>(got) < sizeof buffer) {
      break;
    }
  }
  uint8_t digest[signature::kSha256Size];
  if (!sha.Finish(digest)) {
    return false;
  }
  hex = io::LowercaseHex(digest, sizeof digest);
  return true;
}
#else
bool PackageFileSha256(int /*descriptor*/, std::string& /*hex*/) { return false; }
#endif

}  // namespace norv::upgrader
