#include "tools/db_console.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace norv::tools {

bool TakeOption(const std::vector<std::string>& args, size_t& index, const std::vector<std::string>& names,
                std::string& value, bool& missingValue) {
  const std::string& arg = args[index];
  for (const std::string& name : names) {
    if (arg == name) {
      if (index + 1 >= args.size()) {
        missingValue = true;
        return true;
      }
      value = args[++index];
      return true;
    }
    if (name.size() > 2 && name.compare(0, 2, "--") == 0 && arg.size() > name.size() &&
        arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
      value = arg.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

DbBuildOptions ConsoleBuildOptions(const std::string& command, uint32_t xzPreset) {
  DbBuildOptions options;
  options.xzPreset = xzPreset;
  // Whether the progress line is on screen without its line end, so that a
  // warning starts on a line of its own.
  auto lineOpen = std::make_shared<bool>(false);
  options.warn = [command, lineOpen](const std::string& message) {
    (void)std::fprintf(stderr, "%sfwpack %s: warning: %s\n", *lineOpen ? "\n" : "", command.c_str(), message.c_str());
    *lineOpen = false;
  };
  if (::isatty(STDERR_FILENO) == 1) {
    options.progress = [command, lineOpen](const DbBuildProgress& progress) {
      (void)std::fprintf(stderr, "\rfwpack %s: %llu files, %.1f MiB%s", command.c_str(),
                         static_cast<unsigned long long>(progress.files),
                         static_cast<double>(progress.contentBytes) / (1024.0 * 1024.0), progress.finished ? "\n" : "");
      (void)std::fflush(stderr);
      *lineOpen = !progress.finished;
    };
  }
  return options;
}

std::string DescribeSummary(const DbBuildSummary& summary) {
  return std::to_string(summary.directories) + " directories, " + std::to_string(summary.files) + " files, " +
         std::to_string(summary.links) + " links, " + std::to_string(summary.skipped) + " skipped; " +
         std::to_string(summary.contentBytes) + " bytes stored as " + std::to_string(summary.compressedBytes);
}

}  // namespace norv::tools
