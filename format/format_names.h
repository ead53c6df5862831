#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/database_schema.h"

// The names of the database formats, as `treemend --formats` lists those it
// reads and fwpilot looks for a package database's among them: "plain" for a
// database without our mark, "marked-N" for our mark of version N. Header
// only: the driver, which links neither SQLite nor this folder's library,
// reads the mark from the database's header bytes itself.
namespace norv::format {

inline constexpr char kPlainFormatName[] = "plain";

[[nodiscard]] inline std::string DatabaseFormatName(int32_t applicationId, int32_t userVersion) {
  if (applicationId != kApplicationId) {
    return kPlainFormatName;
  }
  return "marked-" + std::to_string(userVersion);
}

// Every format this build's validator reads, in the order it lists them.
[[nodiscard]] inline std::vector<std::string> ReadableFormatNames() {
  std::vector<std::string> names = {kPlainFormatName};
  for (int32_t version = kFormatVersion; version <= kNewestFormatVersion; ++version) {
    names.push_back(DatabaseFormatName(kApplicationId, version));
  }
  return names;
}

}  // namespace norv::format
