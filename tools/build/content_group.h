#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/build/content_encoder.h"
#include "tools/build/tree_walk.h"
#include "tools/build/xz_encoder.h"

namespace norv::tools {

// Small files are stored together: their contents back to back, one .xz
// stream per kind of content, so that they share one dictionary and the
// per-stream and per-row costs are paid once. The device reads a member by
// decoding its group up to the member's end.
//
// A file of at most this many bytes (by lstat) joins a group. Larger files
// gain little from their neighbours and are stored on their own.
inline constexpr uint64_t kGroupedFileLimit = uint64_t{64} * 1024;
// A group is closed once its members' lstat sizes reach this. It bounds
// what the device decodes for one member, and its dictionary.
inline constexpr uint64_t kContentGroupSize = uint64_t{1} << 20;

// The two kinds of content a group keeps apart, each in a stream of its own
// with its own filters.
inline constexpr XzContent kGroupKinds[] = {XzContent::kPlain, XzContent::kArmCode};
inline constexpr size_t kGroupKindCount = sizeof kGroupKinds / sizeof kGroupKinds[0];

struct GroupMember {
  TreeEntry entry;
  EncodedFile encoded;
  size_t stream = 0;    // index into kGroupKinds
  uint64_t offset = 0;  // of its content in that stream's decoded bytes
};

// Consecutive small files of the walk, and once encoded the streams that
// hold them. Closed by the walk alone (by lstat sizes), so that which files
// share a group never depends on the number of jobs.
struct ContentGroup {
  std::vector<GroupMember> members;
  uint64_t statBytes = 0;
  std::vector<uint8_t> streams[kGroupKindCount];  // empty when no member is of the kind
};

// Reads each member once (never through a link) for its digest, kind and
// bytes, keeps identical members' bytes once, and compresses each kind's
// bytes as one stream. beforeOpen (when set) is told each path first, read
// each byte count read. False with error naming the file.
struct GroupEncoding {
  uint32_t xzPreset = kDefaultXzPreset;
  std::function<void(const std::string& hostPath)> beforeOpen;
  std::function<void(uint64_t bytes)> read;
};
[[nodiscard]] bool EncodeGroup(ContentGroup& group, const GroupEncoding& encoding, std::string& error);

}  // namespace norv::tools
