/*
 * Holds one process-wide path, first set from FWUP_COMPATIBLE_FILE, which the setter replaces and
 * the getter copies out.
 */
#include "validator/product_file.h"

namespace norv::upgrader {
namespace {

std::string& Chosen() {
  static std::string path = FWUP_COMPATIBLE_FILE;
  return path;
}

}  // namespace

std::string DeviceProductFile() { return Chosen(); }

void SetDeviceProductFile(const std::string& path) { Chosen() = path.empty() ? FWUP_COMPATIBLE_FILE : path; }

}  // namespace norv::upgrader
