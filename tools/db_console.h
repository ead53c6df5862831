#pragma once

#include <cstdint>
#include <string>

#include "tools/console.h"
#include "tools/db_builder.h"
#include "tools/option_reader.h"

// Command-line pieces shared by `fwpack db` and `fwpack build`.
namespace norv::tools {

// Options that report on the console's error stream: skipped entries as
// warnings, and, when it is a terminal, a progress line rewritten in place.
// The options refer to console, which must outlive them.
[[nodiscard]] DbBuildOptions ConsoleBuildOptions(Console& console, const std::string& command, uint32_t xzPreset);

// With a non-empty basePath (--base), loads the delta's base into base
// (which must outlive options) and points options at it. False with error
// set when it is not a readable package database.
[[nodiscard]] bool UseDeltaBase(const std::string& basePath, const std::string& scratchBeside, DeltaBase& base,
                                DbBuildOptions& options, std::string& error);

// The value of --xz-preset N into preset, or of -j N (isJobs) into jobs.
// False with message set to the usage error of a wrong or missing value.
[[nodiscard]] bool ReadEncodingOption(const OptionReader::Item& item, bool isJobs, uint32_t& preset, unsigned& jobs,
                                      std::string& message);

// "D directories, F files, L links, S skipped; B bytes stored as C", and for a
// delta "; delta: U files as in the base, not stored".
[[nodiscard]] std::string DescribeSummary(const DbBuildSummary& summary);

}  // namespace norv::tools
