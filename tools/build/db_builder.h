#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/build/content_encoder.h"
#include "tools/build/content_group.h"
#include "tools/build/delta_base.h"
#include "tools/build/device_table.h"
#include "tools/build/xz_encoder.h"

namespace norv::tools {

struct DbBuildProgress {
  uint64_t files = 0;         // regular files stored so far
  uint64_t contentBytes = 0;  // their uncompressed bytes, and those read of the next file
  bool finished = false;      // the last report of the build
};

struct DbBuildOptions {
  uint32_t xzPreset = kDefaultXzPreset;  // as from ParseXzPreset
  // Compressed bytes of one file kept in memory; beyond that they go to a
  // temporary file beside the output and are copied into the blob in pieces.
  size_t memoryLimit = 8u << 20;
  // Told once per kind of entry that is left out (device files, FIFOs,
  // sockets), at the end, and about device-table lines not applied.
  std::function<void(const std::string& message)> warn;
  // Every owner stored as 0:0, for a tree made by an ordinary user.
  bool allRoot = false;
  // The owners stored as the tree has them even though its top folder is
  // not root's. Without this or allRoot such a tree is refused: it was made
  // by an ordinary user outside a fakeroot tool, and the device would hand
  // every file, /etc and /usr included, to that user.
  bool keepOwners = false;
  // Whether DefaultExcludes() are left out too (see excludes).
  bool defaultExcludes = true;
  // Applied after allRoot (an empty fileName: none), as from ReadDeviceTable.
  DeviceTable deviceTable;
  // Entries left out, each with all it holds: those fnmatch(3) patterns
  // (FNM_PATHNAME, on the device path, in the form NormalExcludePattern
  // gives) and, unless defaultExcludes is false, DefaultExcludes().
  std::vector<std::string> excludes;
  // Called every kProgressInterval files and every progressBytes of content
  // (also within a large file), and once more at the end when it was called
  // at all.
  std::function<void(const DbBuildProgress& progress)> progress;
  uint64_t progressBytes = uint64_t{64} << 20;
  // Files hashed and compressed at once, each on a thread with an xz encoder
  // of its own; 0 takes DefaultJobs(xzPreset). The output does not depend on it.
  unsigned jobs = 0;
  // Files larger than this are compressed in pieces this size, in parallel
  // (kContentPieceSize; other values are for tests).
  uint64_t pieceSize = kContentPieceSize;
  // A full database stores content once for many rows (format version 2):
  // files of identical content share the first one's, and files of at most
  // groupedFileLimit bytes are compressed together in groups closed at
  // groupSize bytes (kGroupedFileLimit, kContentGroupSize; other values are
  // for tests). False, or a delta: every file has a content blob of its own.
  // The commands turn it on.
  bool storeOnce = false;
  // With a base: a thin delta, holding only the entries added or changed
  // since the base (and the paths removed), for a device that keeps the
  // state of its last run.
  bool thin = false;
  uint64_t groupedFileLimit = kGroupedFileLimit;
  uint64_t groupSize = kContentGroupSize;
  // For tests: called on a worker thread just before a file is opened.
  std::function<void(const std::string& hostPath)> beforeOpen;
  // A delta's base, or nullptr for a full database. A file whose path and
  // size the base lists is hashed before anything else; when its SHA-1
  // matches too, it is stored with an empty content and never compressed.
  // The database then names the base's SHA-256. A file the base holds with
  // other content is stored as a binary delta against it when that is
  // smaller than its xz stream.
  const DeltaBase* base = nullptr;
  // The product the package is built for, recorded in the database (empty:
  // none). The caller checks it with signature::ValidCompatible.
  std::string compatible;
  // The output as messages name it, when it differs from the path written
  // (a database built in a scratch folder for a package).
  std::string outputName;
};

inline constexpr uint64_t kProgressInterval = 256;

// Longest symbolic-link text the device accepts.
inline constexpr size_t kMaxLinkTargetLength = 4095;

struct DbBuildSummary {
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t hardLinks = 0;  // of the files: further paths of an inode already stored
  uint64_t links = 0;
  uint64_t skipped = 0;
  uint64_t leftOut = 0;  // entries an exclude pattern matched (a folder counts once)
  uint64_t contentBytes = 0;
  uint64_t compressedBytes = 0;
  uint64_t unchanged = 0;     // files (counted in files) stored empty: the base has them
  uint64_t binaryDeltas = 0;  // files (counted in files) stored as deltas against the base's
  uint64_t shared = 0;        // files (counted in files) whose content another row holds
  uint64_t grouped = 0;       // files (counted in files) stored in a group
  uint64_t removed = 0;       // a delta's paths of the base that the tree lacks
  bool thin = false;
  uint64_t thinEntries = 0;  // thin: the entries the database holds, of all those counted above
  std::string state;         // the state digest the database records as produced
};

// True when the directory that would hold path is tree or lies below it
// (both resolved through links). False also when either cannot be resolved.
[[nodiscard]] bool IsInsideTree(const std::string& tree, const std::string& path);

// Builds the package database for the root file system at rootfs (which maps
// to "/" on the device) and writes it to outputPath, replacing it atomically.
// Links are never followed, except that rootfs itself may be a link to the
// tree. An output inside the tree is refused, and so is a tree whose top
// folder root does not own unless options.allRoot or options.keepOwners
// says what its owners mean. On failure error holds a one-line reason and outputPath is left as it
// was; summary is written only on success.
[[nodiscard]] bool BuildDatabase(const std::string& rootfs, const std::string& outputPath,
                                 const DbBuildOptions& options, DbBuildSummary& summary, std::string& error);

}  // namespace norv::tools
