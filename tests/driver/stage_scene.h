#pragma once

#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/package/package_image.h"
#include "tests/support/memory_device.h"

namespace norv::test {

// The room a run asks for before it looks for a package.
constexpr uint32_t kRequiredSpace = 26214400;

// The inner files of a test package: 2, 3 and 4 are what the driver installs.
inline const std::vector<std::string>& ScenePayloads() {
  static const std::vector<std::string> payloads = {
      "inner file 0", "inner file 1", "validator program", PatternBytes(3000, 3), "database bytes",
  };
  return payloads;
}

inline std::string ScenePackage() { return PackageBytes(ScenePayloads()); }

// The same package with its last byte changed: its last inner file's digest
// no longer matches.
inline std::string CorruptScenePackage() {
  std::string bytes = ScenePackage();
  bytes.back() = static_cast<char>(bytes.back() ^ 0x20);
  return bytes;
}

// A device with the upload folders and the folders the inner files go to,
// and exactly the room a run needs.
class SceneDevice : public MemoryDevice {
 public:
  SceneDevice() : MemoryDevice(1700000000u) {
    AddFolder("/tmp/ramdisk");
    AddFolder("/usr/lib");
    AddFolder("/etc");
    freeSpace = kRequiredSpace;
  }

  // Whether message was logged at priority.
  [[nodiscard]] bool Logged(int priority, const std::string& message) const {
    return std::find(logs.begin(), logs.end(), std::make_pair(priority, message)) != logs.end();
  }

  // The events that begin with prefix, in order.
  [[nodiscard]] std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> chosen;
    for (const std::string& event : events) {
      if (event.compare(0, prefix.size(), prefix) == 0) {
        chosen.push_back(event);
      }
    }
    return chosen;
  }
};

}  // namespace norv::test
