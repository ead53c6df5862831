#include "validator/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace norv::upgrader {
namespace {

LogSink logSink = nullptr;

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) {
    return std::string();
  }
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

void Log(int priority, const char* format, ...) {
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

void PrintLine(const std::string& text) {
  int savedErrno = errno;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  errno = savedErrno;
}

}  // namespace norv::upgrader
