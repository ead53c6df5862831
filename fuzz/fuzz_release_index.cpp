// The release index parser on arbitrary text, as a device meets it once a
// signature verified: signed is not well formed, so the parser must refuse
// what does not fit without crashing, leaking or reading out of bounds. A
// text it accepts must come back the same from its own serialisation.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fetch/release_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  norv::fetch::ReleaseIndex index;
  std::string error;
  if (!norv::fetch::ParseReleaseIndex(text, index, error)) {
    return 0;
  }
  norv::fetch::ReleaseIndex again;
  if (!norv::fetch::ParseReleaseIndex(norv::fetch::SerializeReleaseIndex(index), again, error) ||
      again.sequence != index.sequence || again.releases.size() != index.releases.size()) {
    std::abort();
  }
  return 0;
}
