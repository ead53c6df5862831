/*
 * Builds the URI in one pass over the path's bytes, then appends the query unescaped, so the
 * caller must pass it already valid.
 */
#include "format/database_uri.h"

namespace norv::format {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string DatabaseUri(const std::string& path, const std::string& query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (const char byte : path) {
    // As unsigned, byte 0xC3 gives the indexes 12 and 3, hence "%C3"; a negative char would index
    // before kHex.
    const auto c = static_cast<unsigned char>(byte);
    if (Unreserved(c) || c == '/') {
      uri += byte;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?" + query;
}

}  // namespace norv::format
