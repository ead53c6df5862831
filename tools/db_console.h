#pragma once

#include <cstdint>
#include <string>

#include "tools/console.h"
#include "tools/db_builder.h"

// Command-line pieces shared by `fwpack db` and `fwpack build`.
namespace norv::tools {

// Options that report on the console's error stream: skipped entries as
// warnings, and, unless quiet, progress: on a terminal a line rewritten in
// place, elsewhere (a build log) "fwpack COMMAND: progress: F files, B
// bytes, S s elapsed" at most every kProgressLogSeconds seconds (the
// environment's FWPACK_PROGRESS_INTERVAL, in seconds, when set) and at the
// end. The options refer to console, which must outlive them.
[[nodiscard]] DbBuildOptions ConsoleBuildOptions(Console& console, const std::string& command, uint32_t xzPreset,
                                                 bool quiet = false);

inline constexpr unsigned kProgressLogSeconds = 5;

// "D directories, F files, L links, S skipped; B bytes stored as C".
[[nodiscard]] std::string DescribeSummary(const DbBuildSummary& summary);

}  // namespace norv::tools
