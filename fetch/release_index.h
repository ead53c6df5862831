#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The release index a fleet's server publishes (index.json, docs/fleet.md).
// It is parsed only after its signature verified; the parser still trusts
// nothing in it.
namespace norv::fetch {

inline constexpr uint64_t kIndexFormat = 1;

struct PackageRef {
  std::string url;          // a file name beside index.json, or an https URL
  uint64_t size = 0;        // bytes, 1 or more
  std::string sha256;       // 64 lowercase hex digits
  std::string stateDigest;  // the state it produces; may be empty when unknown
};

struct Release {
  uint64_t version = 0;
  std::string compatible;               // empty: built for no product in particular
  uint32_t rolloutBasisPoints = 10000;  // share of the fleet in hundredths of a percent
  PackageRef full;
  std::map<std::string, PackageRef> deltas;  // by the state digest of their base
};

struct ReleaseIndex {
  uint64_t format = 0;
  uint64_t sequence = 0;
  int64_t issued = 0;   // seconds since the epoch
  int64_t expires = 0;  // seconds since the epoch
  std::vector<Release> releases;
};

// Parses index.json's bytes. False with a one-line error for anything but
// an index of the known format whose every field has its type and range.
// index is written only on success.
[[nodiscard]] bool ParseReleaseIndex(const std::string& text, ReleaseIndex& index, std::string& error);

// The index's text for publishing: the same fields, keys sorted.
[[nodiscard]] std::string SerializeReleaseIndex(const ReleaseIndex& index);

// Whether text is 64 lowercase hex digits.
[[nodiscard]] bool IsSha256Hex(const std::string& text);

}  // namespace norv::fetch
