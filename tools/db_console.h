#pragma once

#include <cstdint>
#include <string>

#include "tools/console.h"
#include "tools/db_builder.h"

// Command-line pieces shared by `fwpack db` and `fwpack build`.
namespace norv::tools {

// Options that report on the console's error stream: skipped entries as
// warnings, and, when it is a terminal, a progress line rewritten in place.
// The options refer to console, which must outlive them.
[[nodiscard]] DbBuildOptions ConsoleBuildOptions(Console& console, const std::string& command, uint32_t xzPreset);

// "D directories, F files, L links, S skipped; B bytes stored as C", and for a
// delta "; delta: U files as in the base, not stored".
[[nodiscard]] std::string DescribeSummary(const DbBuildSummary& summary);

}  // namespace norv::tools
