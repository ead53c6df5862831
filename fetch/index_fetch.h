#pragma once

#include <string>

#include "fetch/fetch_config.h"
#include "fetch/https_client.h"
#include "fetch/release_index.h"
#include "signature/key_ring.h"

namespace norv::fetch {

// Downloads index.json and index.json.sig (as config.user), checks the
// signature with ring before a byte of the index is parsed, then parses it.
// index and keyId are written only on success.
[[nodiscard]] bool FetchSignedIndex(const FetchConfig& config, const TlsMaterial& tls, const signature::KeyRing& ring,
                                    ReleaseIndex& index, std::string& keyId, std::string& error);

}  // namespace norv::fetch
