#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signature/key_policy.h"

namespace norv::signature {

// The public keys a device trusts, found by identifier.
class KeyRing {
 public:
  void Add(PublicKey key) { keys_.push_back(std::move(key)); }
  [[nodiscard]] bool Empty() const { return keys_.empty(); }
  [[nodiscard]] size_t Size() const { return keys_.size(); }
  // The key with this identifier, or nullptr.
  [[nodiscard]] const PublicKey* Find(const uint8_t (&id)[kSha256Size]) const;

 private:
  std::vector<PublicKey> keys_;
};

enum class KeyFolder {
  kNoKeys,    // the folder does not exist, or holds no *.pem
  kLoaded,    // every *.pem in it is an accepted public key
  kUnusable,  // it exists but cannot be listed, or a *.pem cannot be used
};

// Reads every "*.pem" entry of folder (names beginning "." are skipped).
// The folder and the key files are opened without following a link, and a
// key file must be a regular file. Any key that cannot be read or is of a
// refused kind makes the whole folder unusable: a device meant to hold keys
// never falls back to accepting unsigned packages. ring is replaced only
// for kLoaded; reason is written for kUnusable.
[[nodiscard]] KeyFolder LoadKeyFolder(const std::string& folder, KeyRing& ring, std::string& reason);

}  // namespace norv::signature
