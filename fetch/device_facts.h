#pragma once

#include <string>

#include "fetch/fetch_config.h"
#include "fetch/release_choice.h"

namespace norv::fetch {

// The state digest installed.json records, or "" when the file is absent,
// does not parse or holds no digest: "no identity" is never an error.
[[nodiscard]] std::string InstalledStateDigest(const std::string& installedJsonText);

// Gathers the device's facts from its files (device_paths.h) and the
// configured identity file. False with error when the identity file is
// missing or empty, or the version record exists but cannot be read (then
// no release can be judged); facts is written only on success.
[[nodiscard]] bool ReadDeviceFacts(const FetchConfig& config, DeviceFacts& facts, std::string& error);

}  // namespace norv::fetch
