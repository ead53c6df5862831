#pragma once

#include <optional>
#include <string>

namespace norv::upgrader {

// The file that names the device's product; a device without it names none.
inline constexpr char kDeviceProductFile[] = "/etc/fwpilot/compatible";

// The product the file at path names: none when nothing is there. False
// with why when something is there that names no valid product (not a
// regular file, unreadable, not a valid string): such a device takes no
// package whose product it cannot compare. product is written only on
// success.
[[nodiscard]] bool ReadDeviceProduct(const std::string& path, std::optional<std::string>& product, std::string& why);

}  // namespace norv::upgrader
