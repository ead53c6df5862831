/*
 * Picks the package a device should fetch in a pass over the index's releases. ChooseRelease first
 * finds the release the device is at, then skips those that do not fit or are not newer, applies
 * the rollout share and keeps the highest version left. The rollout decision is computed from
 * identity and version alone, so it needs no stored state. The returned Choice points into the
 * index, which must outlive it unchanged.
 */
#include "fetch/release_choice.h"

#include <string>

#include "signature/sha256.h"

namespace norv::fetch {
namespace {

constexpr char kRolloutTag[] = "fwpilot rollout v1";

bool Fits(const Release& release, const DeviceFacts& device) {
  return !device.compatible || *device.compatible == release.compatible;
}

// The release the device's state is, when the index lists it.
const Release* CurrentRelease(const ReleaseIndex& index, const DeviceFacts& device) {
  const Release* current = nullptr;
  for (const Release& release : index.releases) {
    // An empty digest must not match, since a release may leave its own state digest empty. If
    // several releases share the digest, the highest version counts as current.
    if (!device.stateDigest.empty() && release.full.stateDigest == device.stateDigest && Fits(release, device) &&
        (current == nullptr || release.version > current->version)) {
      current = &release;
    }
  }
  return current;
}

}  // namespace

uint32_t RolloutPoint(const std::string& identity, uint64_t version) {
  signature::Sha256 sha;
  // sizeof takes in the tag's closing NUL, which parts the tag from the identity.
  sha.Update(kRolloutTag, sizeof kRolloutTag);
  sha.Update(identity.data(), identity.size());
  // Without the leading NUL, identity "a1" with version 2 and identity "a" with version 12 would
  // both hash "a12".
  const std::string decimal = std::string(1, '\0') + std::to_string(version);
  sha.Update(decimal.data(), decimal.size());
  uint8_t digest[signature::kSha256Size] = {};
  if (!sha.Finish(digest)) {
    return 9999;  // libcrypto failed: take part in no partial share
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | digest[i];
  }
  return static_cast<uint32_t>(value % 10000);
}

bool InRollout(const std::string& identity, uint64_t version, uint32_t basisPoints) {
  // A share of 2500 admits points 0 to 2499; 0 admits no device and 10000 admits them all.
  return RolloutPoint(identity, version) < basisPoints;
}

Choice ChooseRelease(const ReleaseIndex& index, const DeviceFacts& device) {
  const Release* current = CurrentRelease(index, device);
  Choice choice;
  choice.why = "no release fits this device";
  for (const Release& release : index.releases) {
    // An interrupted upgrade lifts the tests for a newer version and a different digest, but not
    // the version record: with a record of 7, release 7 may be fetched again and release 6 may
    // not.
    const bool retry = device.interrupted && release.version >= device.versionRecord;
    if (!Fits(release, device) || release.version < device.versionRecord ||
        (!retry && current != nullptr && release.version <= current->version) ||
        (!retry && !device.stateDigest.empty() && release.full.stateDigest == device.stateDigest)) {
      continue;
    }
    if (!InRollout(device.identity, release.version, release.rolloutBasisPoints)) {
      if (choice.release == nullptr) {
        choice.why = "release " + std::to_string(release.version) + " is not rolled out to this device yet";
      }
      continue;
    }
    if (choice.release != nullptr && release.version <= choice.release->version) {
      continue;
    }
    choice.release = &release;
    const auto delta = release.deltas.find(device.stateDigest);
    choice.delta = !device.interrupted && !device.stateDigest.empty() && delta != release.deltas.end();
    choice.package = choice.delta ? &delta->second : &release.full;
    choice.why = std::string(device.interrupted ? "an upgrade was interrupted: " : "") + "release " +
                 std::to_string(release.version) + (choice.delta ? ", delta from this device's state" : ", full");
  }
  if (choice.release == nullptr && current != nullptr) {
    choice.why = "this device is at release " + std::to_string(current->version) + ", the newest that fits";
  }
  return choice;
}

}  // namespace norv::fetch
