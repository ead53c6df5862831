#pragma once

#include <string>

namespace norv::upgrader {

// The file that names the device's product (the driver reads the same):
// the build's FWUP_COMPATIBLE_FILE, or the one a test gave.
[[nodiscard]] std::string DeviceProductFile();

// Makes treemend run in-process read the device's product from path, so
// that a test never reads the machine's own file; "" restores the build's.
void SetDeviceProductFile(const std::string& path);

}  // namespace norv::upgrader
