#pragma once

#include <cstdint>
#include <string>

#include "signature/block_format.h"
#include "signature/key_ring.h"

namespace norv::signature {

// The reasons a package is refused, as the device logs them.
inline constexpr char kSignatureMissing[] = "signature missing";
inline constexpr char kSignatureDoesNotVerify[] = "signature does not verify";
inline constexpr char kNoTrustedKey[] = "no trusted key";

// Checks the signature block at the end of the open package against what
// was read of it: the package ends at packageEnd and its bytes 0 to
// packageEnd have the SHA-256 packageSha256. The block must follow the
// package end directly and end the file, carry that length and digest, be
// signed by a key of ring, and carry a version of at least
// installedVersion. statement is written only on success; reason is one of
// the texts above or "version N is older than installed M".
//
// The block itself may be read again at any time: only the signature makes
// it count, and the signature is over the digest of the bytes the caller
// read.
[[nodiscard]] bool CheckSignedPackage(int fd, uint64_t packageEnd, const uint8_t (&packageSha256)[kSha256Size],
                                      const KeyRing& ring, uint64_t installedVersion, Statement& statement,
                                      std::string& reason);

// The SHA-256 of bytes 0 to end of the open file, read from its start. False
// when the file ends first or a read fails.
[[nodiscard]] bool DigestPackage(int fd, uint64_t end, uint8_t (&sha256)[kSha256Size]);

}  // namespace norv::signature
