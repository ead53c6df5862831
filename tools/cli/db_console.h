#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/build/db_builder.h"
#include "tools/cli/database_argument.h"
#include "tools/cli/fwpack_console.h"
#include "tools/cli/option_reader.h"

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

// What --all-root, --keep-owners, --device-table FILE, --exclude PATTERN
// (repeatable), --no-default-excludes and --content-per-file asked for.
struct MetadataArguments {
  bool allRoot = false;
  bool keepOwners = false;
  std::string deviceTable;  // empty: none
  std::vector<std::string> excludes;
  bool noDefaultExcludes = false;
  bool contentPerFile = false;
};

enum class MetadataOption { kAllRoot, kKeepOwners, kDeviceTable, kExclude, kNoDefaultExcludes, kContentPerFile };

// The option which is into arguments; false with message set when the file
// name or pattern is missing or wrong, or when --all-root and --keep-owners
// are both given.
[[nodiscard]] bool ReadMetadataOption(const OptionReader::Item& item, MetadataOption which,
                                      MetadataArguments& arguments, std::string& message);

// Sets them in options, reading and checking the device table. False with
// error set (for a malformed line "FILE:LINE: reason").
[[nodiscard]] bool ApplyMetadataArguments(const MetadataArguments& arguments, DbBuildOptions& options,
                                          std::string& error);

inline constexpr char kThinNeedsBase[] = "--thin needs --base: a thin delta holds what changed since its base";

// A delta's base as the build reads it, and the file it was read from (a
// package's database extracted for the time of the build).
struct LoadedBase {
  DatabaseArgument argument;
  DeltaBase base;
};

// With a non-empty basePath (--base), loads the delta's base into loaded
// (which must outlive options) and points options at it. False with error
// set when it is not a readable package database.
[[nodiscard]] bool UseDeltaBase(const std::string& basePath, const std::string& scratchBeside, LoadedBase& loaded,
                                DbBuildOptions& options, std::string& error);

// The value of --xz-preset N into preset, or of -j N (isJobs) into jobs.
// False with message set to the usage error of a wrong or missing value.
[[nodiscard]] bool ReadEncodingOption(const OptionReader::Item& item, bool isJobs, uint32_t& preset, unsigned& jobs,
                                      std::string& message);

// "D directories, F files[, H of them hard links], L links, S skipped[, E left out]; B bytes stored as C", and for a
// delta "; delta: U files as in the base, not stored".
[[nodiscard]] std::string DescribeSummary(const DbBuildSummary& summary);

}  // namespace norv::tools
