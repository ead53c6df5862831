/*
 * Connects the command line with the database builder: it fills a DbBuildOptions and puts the
 * builder's summary into words. ConsoleBuildOptions comes first and installs the callbacks for
 * warnings and progress, which keep their state in shared pointers because they run after it has
 * returned. ReadMetadataOption collects one option at a time during parsing, and
 * ApplyMetadataArguments moves the result into the options afterwards. UseDeltaBase adds a pointer
 * to a base that the caller keeps.
 */
#include "tools/cli/db_console.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <utility>

#include "tools/build/build_jobs.h"
#include "tools/build/tree_excludes.h"
#include "tools/build/xz_encoder.h"
#include "tools/cli/database_argument.h"

namespace norv::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Unset, empty or not wholly a number gives the default: "10" means 10 seconds, but "10s" means 5.
// With "0" every report becomes a line.
std::chrono::seconds LogInterval() {
  const char* text = std::getenv("FWPACK_PROGRESS_INTERVAL");
  char* end = nullptr;
  const unsigned long value = text != nullptr ? std::strtoul(text, &end, 10) : 0;
  // The null test must come first: without the variable strtoul was not called, and end is still
  // null.
  if (text == nullptr || *text == '\0' || *end != '\0') {
    return std::chrono::seconds(kProgressLogSeconds);
  }
  return std::chrono::seconds(value);
}

// One whole line per report that comes interval after the last line, and the
// last report when a line was written: a log keeps every line, so nothing is
// redrawn, and a short build writes none.
std::function<void(const DbBuildProgress&)> LogProgress(std::ostream* err, const std::string& command) {
  // Time counts from the making of the options, so the elapsed seconds include what the command
  // does before the build, such as loading a base.
  const Clock::time_point start = Clock::now();
  const std::chrono::seconds interval = LogInterval();
  // Shared because a std::function may be copied with its captures; all copies then go by the same
  // last line.
  auto last = std::make_shared<Clock::time_point>(start);
  auto shown = std::make_shared<bool>(false);
  return [err, command, start, interval, last, shown](const DbBuildProgress& progress) {
    const Clock::time_point now = Clock::now();
    // With an interval of 5 s, reports at 3, 6 and 8 s and the end at 9 s give lines at 6 and 9 s.
    // A build that ends at 4 s gives none.
    if (progress.finished ? !*shown : now - *last < interval) {
      return;
    }
    *last = now;
    *shown = true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    *err << Printf("fwpack %s: progress: %llu files, %llu bytes, %lld s elapsed%s\n", command.c_str(),
                   static_cast<unsigned long long>(progress.files),
                   static_cast<unsigned long long>(progress.contentBytes), static_cast<long long>(elapsed),
                   progress.finished ? ", done" : "")
         << std::flush;
  };
}

}  // namespace

DbBuildOptions ConsoleBuildOptions(Console& console, const std::string& command, uint32_t xzPreset, bool quiet) {
  DbBuildOptions options;
  options.xzPreset = xzPreset;
  // Whether the progress line is on screen without its line end, so that a
  // warning starts on a line of its own.
  auto lineOpen = std::make_shared<bool>(false);
  std::ostream* err = &console.err;
  // A warning that follows an open progress line first ends that line. It then clears the flag, so
  // a second warning adds no blank line.
  options.warn = [err, command, lineOpen](const std::string& message) {
    *err << (*lineOpen ? "\n" : "") << "fwpack " << command << ": warning: " << message << "\n";
    *lineOpen = false;
  };
  // Warnings are already set up here, so quiet drops only the progress.
  if (quiet) {
    return options;
  }
  // Log lines each end with a line end, so this way leaves lineOpen false.
  if (!console.errIsTerminal) {
    options.progress = LogProgress(err, command);
  } else {
    // The carriage return goes back to the start of the line, so each report is written over the
    // last one; 1572864 bytes show as 1.5 MiB. Only the finished report ends the line.
    options.progress = [err, command, lineOpen](const DbBuildProgress& progress) {
      *err << Printf("\rfwpack %s: %llu files, %.1f MiB%s", command.c_str(),
                     static_cast<unsigned long long>(progress.files),
                     static_cast<double>(progress.contentBytes) / (1024.0 * 1024.0), progress.finished ? "\n" : "")
           << std::flush;
      *lineOpen = !progress.finished;
    };
  }
  return options;
}

bool ReadMetadataOption(const OptionReader::Item& item, MetadataOption which, MetadataArguments& arguments,
                        std::string& message) {
  if (which == MetadataOption::kDeviceTable) {
    if (item.missingValue || item.value.empty()) {
      message = "--device-table needs a file name";
      return false;
    }
    arguments.deviceTable = item.value;
    return true;
  }
  if (which == MetadataOption::kExclude) {
    std::string pattern;
    if (item.missingValue || !NormalExcludePattern(item.value, pattern, message)) {
      // NormalExcludePattern has set message for a pattern it refuses; only a missing value needs
      // a text of its own.
      message = item.missingValue ? "--exclude needs a pattern" : message;
      return false;
    }
    arguments.excludes.push_back(std::move(pattern));
    return true;
  }
  if (which == MetadataOption::kNoDefaultExcludes) {
    arguments.noDefaultExcludes = true;
    return true;
  }
  if (which == MetadataOption::kContentPerFile) {
    arguments.contentPerFile = true;
    return true;
  }
  (which == MetadataOption::kAllRoot ? arguments.allRoot : arguments.keepOwners) = true;
  // Only the two owner options get this far. Testing after the flag is set catches the pair in
  // either order, at the second one.
  if (arguments.allRoot && arguments.keepOwners) {
    message = "--all-root and --keep-owners exclude each other";
    return false;
  }
  return true;
}

bool ApplyMetadataArguments(const MetadataArguments& arguments, DbBuildOptions& options, std::string& error) {
  // Read before any option is set, so a bad table leaves options unchanged. Without a table file
  // an empty table is stored.
  DeviceTable table;
  if (!arguments.deviceTable.empty() && !ReadDeviceTable(arguments.deviceTable, table, error)) {
    return false;
  }
  options.allRoot = arguments.allRoot;
  options.keepOwners = arguments.keepOwners;
  options.deviceTable = std::move(table);
  options.excludes = arguments.excludes;
  // The arguments record what was switched off and the options what is on, hence the negation here
  // and for storeOnce.
  options.defaultExcludes = !arguments.noDefaultExcludes;
  options.storeOnce = !arguments.contentPerFile;
  return true;
}

bool UseDeltaBase(const std::string& basePath, const std::string& scratchBeside, LoadedBase& loaded,
                  DbBuildOptions& options, std::string& error) {
  // No --base is a success that leaves options.base alone, for a full build.
  if (basePath.empty()) {
    return true;
  }
  if (!LoadDeltaBase(basePath, scratchBeside, loaded.argument, loaded.base, error)) {
    return false;
  }
  // Points into the caller's object, which must be neither moved nor destroyed before the build
  // ends.
  options.base = &loaded.base;
  return true;
}

bool ReadEncodingOption(const OptionReader::Item& item, bool isJobs, uint32_t& preset, unsigned& jobs,
                        std::string& message) {
  // Only the value that isJobs selects is written; the other reference is left alone.
  if (isJobs) {
    if (item.missingValue || !ParseJobs(item.value, jobs)) {
      message = kJobsUsageError;
      return false;
    }
    return true;
  }
  if (item.missingValue || !ParseXzPreset(item.value, preset)) {
    message = "--xz-preset takes 0 to 9, optionally followed by e";
    return false;
  }
  return true;
}

// Parts with a zero count are left out, as in "3 directories, 10 files, 2 links, 0 skipped; 500
// bytes stored as 200". The thin part goes by its flag, so it appears even with 0 entries.
std::string DescribeSummary(const DbBuildSummary& summary) {
  return std::to_string(summary.directories) + " directories, " + std::to_string(summary.files) + " files, " +
         (summary.hardLinks != 0 ? std::to_string(summary.hardLinks) + " of them hard links, " : std::string()) +
         std::to_string(summary.links) + " links, " + std::to_string(summary.skipped) + " skipped" +
         (summary.leftOut != 0 ? ", " + std::to_string(summary.leftOut) + " left out" : std::string()) + "; " +
         std::to_string(summary.contentBytes) + " bytes stored as " + std::to_string(summary.compressedBytes) +
         (summary.unchanged != 0 ? "; delta: " + std::to_string(summary.unchanged) + " files as in the base, not stored"
                                 : std::string()) +
         (summary.binaryDeltas != 0
              ? "; " + std::to_string(summary.binaryDeltas) + " changed files stored as deltas against the base's"
              : std::string()) +
         (summary.removed != 0 ? "; " + std::to_string(summary.removed) + " paths of the base removed"
                               : std::string()) +
         (summary.thin ? "; thin: " + std::to_string(summary.thinEntries) + " entries added or changed kept"
                       : std::string());
}

}  // namespace norv::tools
