#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The product a package is built for and the product a device is: a
// package that names one installs only on a device of that product, one
// that names none only on a device that names none (docs/package-format.md,
// "Compatibility").
namespace norv::signature {

inline constexpr size_t kMaxCompatibleSize = 128;

// 1 to kMaxCompatibleSize bytes, each a visible ASCII character (0x21 to
// 0x7E): no blank, no control character, nothing that a log line, a JSON
// text or a shell word would need to quote beyond the usual.
[[nodiscard]] bool ValidCompatible(const std::string& text);

// The device's product from the content of its compatible file: the
// string, with one trailing line end ("\n" or "\r\n") allowed. False when
// what remains is not a valid string; product is written only on success.
[[nodiscard]] bool ParseDeviceCompatible(const std::string& content, std::string& product);

// The product of the device whose compatible file is at path: none when
// there is no file. False with why when the file is there but is no
// regular file, cannot be read or names no valid product; product is
// written only on success.
[[nodiscard]] bool ReadDeviceProduct(const std::string& path, std::optional<std::string>& product, std::string& why);

// Whether a package built for packageProduct (empty: none named) installs
// on a device of deviceProduct (none: the device names no product). When
// not, reason says why: "not compatible: built for X, this device is Y" or
// "not compatible: built for no product, this device is Y".
[[nodiscard]] bool Compatible(const std::optional<std::string>& deviceProduct, const std::string& packageProduct,
                              std::string& reason);

}  // namespace norv::signature
