#pragma once

#include <cstdint>
#include <string>

#include "fetch/fetch_config.h"
#include "fetch/https_client.h"
#include "fetch/release_index.h"

// Bringing one package of the index onto the device as an upload fwpilot
// takes: a partial file beside the upload's place, resumed with a range
// request after a cut, checked against the index's size and SHA-256, and
// only then renamed to ud<the device's current time>.
namespace norv::fetch {

// Which folder takes a package of size bytes: /tmp/ramdisk when it has the
// room (and, for "auto", the memory to back it), else /tmp for "auto". False
// with the numbers when the chosen folder lacks the room.
[[nodiscard]] bool ChooseDownloadDir(DownloadDir setting, uint64_t size, std::string& dir, std::string& error);

// The partial file's name for a package of this SHA-256.
[[nodiscard]] std::string PartialName(const std::string& sha256);

// Downloads package from url into dir, as config.user, and renames the
// checked result to ud<now> there. upload is written only on success; a
// failure leaves no upload (a cut leaves the partial file for the next run,
// wrong bytes leave nothing).
[[nodiscard]] bool DownloadPackage(const FetchConfig& config, const TlsMaterial& tls, const std::string& url,
                                   const PackageRef& package, const std::string& dir, int64_t now, std::string& upload,
                                   std::string& error);

}  // namespace norv::fetch
