#pragma once

#include <sys/types.h>

#include <cstdint>

namespace norv::upgrader {

// One inner file the driver installs, with its exact mode (whatever the
// umask): the validator and the database are run and read by root only; the
// library is loaded by every program.
struct Extraction {
  uint32_t index;
  const char* destination;
  mode_t mode;
};

inline constexpr Extraction kExtractions[] = {
    {2, "/tmp/treemend", 0700},
    {3, "/usr/lib/libsqlite3.so.0.8.6", 0755},
    {4, "/tmp/filesystem.db", 0600},
};
inline constexpr size_t kExtractionCount = sizeof kExtractions / sizeof kExtractions[0];

}  // namespace norv::upgrader
