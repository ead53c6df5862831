#pragma once

#include <string>
#include <vector>

// An independent record of a file tree, for comparing a device with the
// tree its database was built from: plain system calls and OpenSSL only,
// nothing of the programs under test. Used in-process on the host and, as
// the sandbox helper tree-record, on the device.
namespace norv::test {

// One line per entry below root (root itself excluded), sorted by path
// relative to root:
//   PATH dir MODE UID:GID [xattrs]
//   PATH file MODE UID:GID SIZE SHA1 [xattrs] [shares FIRST]
//   PATH link UID:GID -> TARGET
//   PATH other
// MODE is the twelve bits in octal. xattrs is "xattr NAME=HEX" for each
// extended attribute, by name (the overlay's own trusted.overlay.* left
// out). "shares FIRST" names the first path, in the same order, of the
// entries that share the file's inode, for every file of a group but that
// first one. False with why set when the tree cannot be read.
[[nodiscard]] bool RecordTree(const std::string& root, std::vector<std::string>& lines, std::string& why);

// The lines in only one of the records, "- " for expected, "+ " for actual,
// one per line; empty when they are the same.
[[nodiscard]] std::string TreeDifferences(const std::vector<std::string>& expected,
                                          const std::vector<std::string>& actual);

// The line a device script prints just before the walk of tree-record, so
// that a test can find the walk in the script's output.
inline constexpr char kWalkMarker[] = "--- walk";

// The lines of output after the walk marker; none when it has no marker.
[[nodiscard]] std::vector<std::string> WalkLines(const std::string& output);

}  // namespace norv::test
