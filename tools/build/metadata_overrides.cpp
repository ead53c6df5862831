/*
 * Changes owners and modes read from the tree according to an all-root switch and a table of
 * paths. The constructor indexes the table by path, Apply looks each entry up and marks its line
 * as found, and WarnUnused reads those marks, so it belongs after the last Apply.
 */
#include "tools/build/metadata_overrides.h"

#include <sys/stat.h>

#include <utility>

namespace norv::tools {
namespace {

const char* TypeName(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISREG(mode)) {
    return "a regular file";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  return "neither a file nor a directory";
}

}  // namespace

MetadataOverrides::MetadataOverrides(bool allRoot, const DeviceTable& table, Warn warn)
    : allRoot_(allRoot), table_(table), warn_(std::move(warn)), found_(table.lines.size(), false) {
  for (size_t i = 0; i < table.lines.size(); ++i) {
    lineOfPath_.emplace(table.lines[i].path, i);
  }
}

const DeviceTableLine* MetadataOverrides::Apply(const TreeEntry& entry, format::EntryMetadata& metadata) {
  if (allRoot_) {
    metadata.uid = 0;
    metadata.gid = 0;
  }
  auto it = lineOfPath_.find(entry.devicePath);
  if (it == lineOfPath_.end()) {
    return nullptr;
  }
  // Marked before the type check, so a line of the wrong type gets its own warning and WarnUnused
  // does not also report it as absent.
  found_[it->second] = true;
  const DeviceTableLine& line = table_.lines[it->second];
  const bool matches = line.type == 'd' ? S_ISDIR(entry.st.st_mode) : S_ISREG(entry.st.st_mode);
  if (!matches) {
    if (warn_) {
      warn_(IgnoredLineMessage(table_.fileName, line,
                               std::string("it is ") + TypeName(entry.st.st_mode) + " in the tree"));
    }
    // A 0:0 owner set above stays in metadata even though nullptr is returned.
    return nullptr;
  }
  metadata.mode = line.mode;
  metadata.uid = line.uid;
  metadata.gid = line.gid;
  return &line;
}

void MetadataOverrides::WarnUnused() const {
  if (!warn_) {
    return;
  }
  for (size_t i = 0; i < table_.lines.size(); ++i) {
    if (!found_[i]) {
      warn_(IgnoredLineMessage(table_.fileName, table_.lines[i], "it is not in the tree"));
    }
  }
}

}  // namespace norv::tools
