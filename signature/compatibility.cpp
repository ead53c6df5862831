#include "signature/compatibility.h"

#include <algorithm>
#include <utility>

namespace norv::signature {

bool ValidCompatible(const std::string& text) {
  return !text.empty() && text.size() <= kMaxCompatibleSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool ParseDeviceCompatible(const std::string& content, std::string& product) {
  std::string text = content;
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
