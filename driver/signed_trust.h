#pragma once

#include <memory>
#include <string>

#include "driver/package_trust.h"

namespace norv::upgrader {

// The trust of the key folder: none of its *.pem (or no folder) gives
// UncheckedTrust; a folder, key or version record it cannot use gives a
// trust that accepts no package (said once at LOG_ERR); otherwise packages
// must be signed by one of the keys with a version of at least the one in
// versionFile, which a successful upgrade raises.
[[nodiscard]] std::unique_ptr<PackageTrust> LoadSignedTrust(DriverPlatform& platform, const std::string& keyFolder,
                                                            const std::string& versionFile);

}  // namespace norv::upgrader
