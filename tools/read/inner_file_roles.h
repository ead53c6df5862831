#pragma once

#include <cstddef>

// The inner files the device uses, by index.
namespace norv::tools {

// A device rejects a package with fewer inner files: it extracts 2, 3 and 4.
inline constexpr size_t kDeviceInnerFiles = 5;
inline constexpr size_t kValidatorInnerFile = 2;
inline constexpr size_t kLibraryInnerFile = 3;
inline constexpr size_t kDatabaseInnerFile = 4;

// "validator", "SQLite library", "database", or nullptr for an inner file
// the device does not use.
[[nodiscard]] inline const char* InnerFileRole(size_t index) {
  switch (index) {
    case kValidatorInnerFile:
      return "validator";
    case kLibraryInnerFile:
      return "SQLite library";
    case kDatabaseInnerFile:
      return "database";
    default:
      return nullptr;
  }
}

}  // namespace norv::tools
