/*
 * Connects the database builder to the command line: it makes callbacks that print warnings and
 * progress, attaches a delta base, reads the encoding options and words the final summary. The
 * warning and progress callbacks share one flag that says whether a progress line is still open on
 * the screen. Functions that can fail return false and leave the text in a string, which the
 * caller prints.
 */
#include "tools/db_console.h"

#include <memory>
#include <ostream>

#include "tools/build_jobs.h"
#include "tools/database_argument.h"
#include "tools/xz_encoder.h"

namespace norv::tools {

DbBuildOptions ConsoleBuildOptions(Console& console, const std::string& command, uint32_t xzPreset) {
  DbBuildOptions options;
  options.xzPreset = xzPreset;
  // Whether the progress line is on screen without its line end, so that a
  // warning starts on a line of its own.
  auto lineOpen = std::make_shared<bool>(false);
  // The callbacks outlive this call, so they hold the stream's address, a copy of command and a
  // share of the flag, and no reference to a local variable.
  std::ostream* err = &console.err;
  options.warn = [err, command, lineOpen](const std::string& message) {
    *err << (*lineOpen ? "\n" : "") << "fwpack " << command << ": warning: " << message << "\n";
    *lineOpen = false;
  };
  if (console.errIsTerminal) {
    // The carriage return goes back to the start of the line to overwrite the last report, and the
    // flush is needed because no line end follows until finished. With 12 files and 1572864 bytes
    // the line shows "12 files, 1.5 MiB".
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

bool UseDeltaBase(const std::string& basePath, const std::string& scratchBeside, DeltaBase& base,
                  DbBuildOptions& options, std::string& error) {
  if (basePath.empty()) {
    return true;
  }
  if (!LoadDeltaBase(basePath, scratchBeside, base, error)) {
    return false;
  }
  // Set only after a successful load; otherwise options.base keeps its value, and a null one means
  // a full build.
  options.base = &base;
  return true;
}

bool ReadEncodingOption(const OptionReader::Item& item, bool isJobs, uint32_t& preset, unsigned& jobs,
                        std::string& message) {
  if (isJobs) {
    // missingValue is tested first, so the parser never sees the value of an option that came
    // without one.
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

// Files left out of a delta are counted in files as well: 10 files with 7 unchanged reads "10
// files" and later "7 files as in the base".
std::string DescribeSummary(const DbBuildSummary& summary) {
  return std::to_string(summary.directories) + " directories, " + std::to_string(summary.files) + " files, " +
         std::to_string(summary.links) + " links, " + std::to_string(summary.skipped) + " skipped; " +
         std::to_string(summary.contentBytes) + " bytes stored as " + std::to_string(summary.compressedBytes) +
         (summary.unchanged != 0 ? "; delta: " + std::to_string(summary.unchanged) + " files as in the base, not stored"
                                 : std::string());
}

}  // namespace norv::tools
