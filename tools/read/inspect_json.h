#pragma once

#include <string>

#include "package/upgrade_file.h"
#include "signature/key_ring.h"

namespace norv::tools {

// What fwpack inspect found, for its --json document.
struct InspectResult {
  std::string path;
  const upgradeFile::UpgradeFile* package = nullptr;  // parsed, valid or not
  bool valid = false;
  std::string error;          // why it is invalid
  std::string deviceProblem;  // why a device would reject a valid package
};

// The document docs/fwpack-inspect.md describes, with its final newline.
[[nodiscard]] std::string InspectJson(const InspectResult& result, const signature::KeyRing& ring);

}  // namespace norv::tools
