#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/carried_metadata.h"
#include "tools/build/device_table.h"
#include "tools/build/tree_walk.h"

namespace norv::tools {

// What --all-root and --device-table change in the metadata read from the
// tree: first every owner becomes 0:0, then a table line for the entry's
// path sets its mode and owner.
class MetadataOverrides {
 public:
  using Warn = std::function<void(const std::string& message)>;

  // table must outlive this object.
  MetadataOverrides(bool allRoot, const DeviceTable& table, Warn warn);

  // Changes metadata of entry; returns the table line applied, or nullptr.
  // A line whose type differs from the entry's is warned about and not
  // applied.
  const DeviceTableLine* Apply(const TreeEntry& entry, format::EntryMetadata& metadata);

  // Warns about each line whose path the walk never found.
  void WarnUnused() const;

 private:
  bool allRoot_;
  const DeviceTable& table_;
  Warn warn_;
  std::map<std::string, size_t> lineOfPath_;  // index into table_.lines
  std::vector<bool> found_;
};

}  // namespace norv::tools
