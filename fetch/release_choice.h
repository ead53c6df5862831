#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fetch/release_index.h"

// Which package of the index a device fetches, from what it knows of
// itself.
namespace norv::fetch {

// Whether a device takes part in a release's rollout share: the first eight
// bytes of SHA-256(tag, identity, NUL, decimal version), big-endian, modulo
// 10000 lie below the share in hundredths of a percent. A device's point is
// fixed per release, so raising the share only ever brings devices in.
[[nodiscard]] bool InRollout(const std::string& identity, uint64_t version, uint32_t basisPoints);

// Its point, 0 to 9999, for --check to show.
[[nodiscard]] uint32_t RolloutPoint(const std::string& identity, uint64_t version);

struct DeviceFacts {
  std::string identity;                   // the device's identifier (machine-id unless configured)
  std::optional<std::string> compatible;  // /etc/fwpilot/compatible; none: any release fits
  std::string stateDigest;                // installed.json's; empty: no identity known
  uint64_t versionRecord = 0;             // the version record; 0: none
  bool interrupted = false;               // an upgrade was cut: its package in RAM is gone
};

struct Choice {
  const Release* release = nullptr;  // nullptr: nothing to fetch
  const PackageRef* package = nullptr;
  bool delta = false;
  std::string why;  // one line for --check and the log
};

// The newest release that fits the device (compatible, in its rollout
// share, version at least the record and above the release the device is
// at, state digest other than the device's), with the delta whose base the
// device is at, else the full package. After an interrupted upgrade, the
// full package of that release even when the device's digest says it is
// there already. Never fails: an empty choice says why nothing fits.
[[nodiscard]] Choice ChooseRelease(const ReleaseIndex& index, const DeviceFacts& device);

}  // namespace norv::fetch
