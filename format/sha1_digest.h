#pragma once

#include "format/hex_digest.h"

namespace norv::format {

// Incremental SHA-1, giving the text form the sha1sum column holds: 40
// lowercase hexadecimal characters.
class Sha1Digest : public HexDigest {
 public:
  Sha1Digest() : HexDigest(EVP_sha1()) {}
};

}  // namespace norv::format
