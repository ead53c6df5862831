/*
 * Decides whether a package's product suits this device. ReadDeviceProduct loads the device's
 * product from a file, with ParseDeviceCompatible stripping the line end and ValidCompatible
 * checking the rest; Compatible compares such an optional product with the package's. A missing
 * product file means no restriction, while an unreadable or malformed one is an error.
 */
#include "signature/compatibility.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fdio.h"

namespace norv::signature {
namespace {

// Room for the longest product, its line end and a byte to tell a longer
// file.
constexpr size_t kReadLimit = kMaxCompatibleSize + 3;

}  // namespace

bool ReadDeviceProduct(const std::string& path, std::optional<std::string>& product, std::string& why) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO, which the regular
  // file test then refuses.
  const io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      product.reset();
      return true;
    }
    why = path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  char buffer[kReadLimit];
  const ssize_t got = io::ReadFull(fd.Get(), buffer, sizeof buffer);
  if (got < 0) {
    why = path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string named;
  // A full buffer loses at most two bytes to the line end, leaving at least kMaxCompatibleSize +
  // 1, so an overlong file is refused rather than cut short.
  if (!ParseDeviceCompatible(std::string(buffer, static_cast<size_t>(got)), named)) {
    why = path + " names no valid product";
    return false;
  }
  product = std::move(named);
  return true;
}

bool ValidCompatible(const std::string& text) {
  return !text.empty() && text.size() <= kMaxCompatibleSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool ParseDeviceCompatible(const std::string& content, std::string& product) {
  std::string text = content;
  // Strips a single line end: "ab\r\n" gives "ab", but "ab\n\n" leaves "ab\n", which
  // ValidCompatible refuses.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
  }
  if (!ValidCompatible(text)) {
    return false;
  }
  product = std::move(text);
  return true;
}

bool Compatible(const std::optional<std::string>& deviceProduct, const std::string& packageProduct,
                std::string& reason) {
  if (!deviceProduct || *deviceProduct == packageProduct) {
    return true;
  }
  reason = "not compatible: built for " + (packageProduct.empty() ? std::string("no product") : packageProduct) +
           ", this device is " + *deviceProduct;
  return false;
}

}  // namespace norv::signature
