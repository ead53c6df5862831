#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::upgrader {

// One inner file the driver installs, with its exact mode (whatever the
// umask): the validator and the database are run and read by root only; the
// library is loaded by every program. An inner file that may be empty
// stands for the device's own copy when it is: nothing is written for it.
struct Extraction {
  uint32_t index = 0;
  const char* destination = nullptr;
  mode_t mode = 0;
  bool mayBeEmpty = false;
};

inline constexpr uint32_t kValidatorInnerFile = 2;
inline constexpr uint32_t kLibraryInnerFile = 3;
inline constexpr uint32_t kDatabaseInnerFile = 4;

inline constexpr Extraction kExtractions[] = {
    {kValidatorInnerFile, "/tmp/treemend", 0700, true},
    {kLibraryInnerFile, "/usr/lib/libsqlite3.so.0.8.6", 0755, true},
    {kDatabaseInnerFile, "/tmp/filesystem.db", 0600, false},
};
inline constexpr size_t kExtractionCount = sizeof kExtractions / sizeof kExtractions[0];

// What a read of the package found of one extraction's inner file: its size
// and its first bytes (at most kExtractionHeadSize), enough to tell the
// database's format before anything is installed.
struct ExtractedFile {
  uint32_t size = 0;
  std::string head;
};
inline constexpr size_t kExtractionHeadSize = 100;

// Whether extraction is left out for an inner file of size bytes.
[[nodiscard]] inline bool LeftOut(const Extraction& extraction, uint32_t size) {
  return extraction.mayBeEmpty && size == 0;
}

}  // namespace norv::upgrader
