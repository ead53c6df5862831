#include "tools/support/string_printf.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace norv::tools {

// C varargs on purpose: the format attribute on the declaration lets the
// compiler check every call's arguments against its format.
std::string Printf(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    (void)std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

}  // namespace norv::tools
