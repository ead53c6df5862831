#pragma once

#include <cstdint>
#include <string>

// The version of the last package a device installed, kept as one decimal
// number and a line end in a file of its own. A package whose signed version
// is below it is refused, so that an older signed package cannot be played
// back to undo a fix.
namespace norv::signature {

// 0 when the file does not exist. False with reason when it exists but
// cannot be read (a link is not followed) or holds anything but a number:
// the caller then trusts no package. version is written only on success.
[[nodiscard]] bool ReadInstalledVersion(const std::string& path, uint64_t& version, std::string& reason);

// Replaces the file atomically and durably, making its folder (one level)
// when it is missing. False with reason on failure; the old file is kept.
[[nodiscard]] bool RecordInstalledVersion(const std::string& path, uint64_t version, std::string& reason);

}  // namespace norv::signature
