#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/db_builder.h"

// Command-line pieces shared by `fwpack db` and `fwpack build`.
namespace norv::tools {

// When args[index] is one of the names ("--output VALUE") or a long name
// joined to its value ("--output=VALUE"), stores the value, advances index
// past it and returns true. A name given as the last argument, with no value
// after it, sets missingValue and returns true.
[[nodiscard]] bool TakeOption(const std::vector<std::string>& args, size_t& index,
                              const std::vector<std::string>& names, std::string& value, bool& missingValue);

// Options that report on stderr: skipped entries as warnings, and, when
// stderr is a terminal, a progress line rewritten in place.
[[nodiscard]] DbBuildOptions ConsoleBuildOptions(const std::string& command, uint32_t xzPreset);

// "D directories, F files, L links, S skipped; B bytes stored as C".
[[nodiscard]] std::string DescribeSummary(const DbBuildSummary& summary);

}  // namespace norv::tools
