#pragma once

#include <memory>
#include <string>

#include "driver/package_trust.h"

namespace norv::upgrader {

// The trust of the key folder (signature/key_ring.h): no folder gives
// UncheckedTrust; once the folder exists a signature is required. Each key
// file that cannot be used is skipped with one LOG_ERR line naming it and
// why; a folder that is unusable or leaves no key, or a version record that
// cannot be read, gives a trust that accepts no package (said once at
// LOG_ERR); otherwise packages must be signed by one of the keys with a
// version of at least the one in versionFile. A package the signature
// vouched for raises that record before any of its files is put in place;
// when the record cannot be written, nothing is installed and the run stops
// (Unpacked::kStopped).
// A device whose compatibleFile names a product takes only packages whose
// statement names the same (signature/compatibility.h); one whose file is
// there but unusable, none (said once at LOG_ERR).
[[nodiscard]] std::unique_ptr<PackageTrust> LoadSignedTrust(Device& platform, const std::string& keyFolder,
                                                            const std::string& versionFile,
                                                            const std::string& compatibleFile = std::string());

}  // namespace norv::upgrader
