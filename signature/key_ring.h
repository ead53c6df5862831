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
  kAbsent,    // no folder: the device takes unsigned packages
  kLoaded,    // the folder is sound; ring holds its usable keys (maybe none)
  kUnusable,  // it exists but cannot be listed, or is not root's alone
};

// A file of the key folder that is not used, and why.
struct SkippedKey {
  std::string path;
  std::string reason;
};

// Reads the key folder. Once it exists, a signature is required: every
// entry but "." and ".." is a candidate key whatever its name, and one that
// is not a regular file owned by root and writable by no one else, of at
// most 64 KiB, holding exactly one accepted public key, is skipped and
// listed in skipped. The folder itself, opened without following a link,
// must be owned by root and not writable by group or others, or nothing in
// it is trusted (kUnusable with reason). ring and skipped are replaced only
// for kLoaded.
[[nodiscard]] KeyFolder LoadKeyFolder(const std::string& folder, KeyRing& ring, std::vector<SkippedKey>& skipped,
                                      std::string& reason);

}  // namespace norv::signature
