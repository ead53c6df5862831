#include "validator/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace norv::upgrader {
namespace {

// Set only by tests, before the code under test runs; the program is single-threaded.
LogSink logSink = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) {
    return std::string();
  }
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  (void)std::vsnprintf(buffer.data(), buffer.size(), format, args);  // length was measured above
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

// printf-style, so that each call reads like the syslog message it sends and
// the arguments reach vsyslog unchanged; the compiler checks the formats.
void Log(int priority, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  int savedErrno = errno;
  va_list args;
  va_start(args, format);
  if (logSink != nullptr) {
    logSink(priority, Format(format, args));
  } else {
    ::vsyslog(priority, format, args);
  }
  va_end(args);
  errno = savedErrno;
}

void SetLogSinkForTesting(LogSink sink) { logSink = sink; }

}  // namespace norv::upgrader
