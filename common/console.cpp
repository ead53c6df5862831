#include "common/console.h"

#include <cerrno>
#include <cstdio>

namespace norv::io {
namespace {

// Set once by a program before its work starts; the programs are single-threaded.
std::FILE* lineStream = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void PrintLine(const std::string& text) {
  const int savedErrno = errno;
  std::FILE* stream = lineStream != nullptr ? lineStream : stdout;
  // A console line that cannot be written has nowhere else to go.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
  errno = savedErrno;
}

void SetPrintLineStream(std::FILE* stream) { lineStream = stream; }

}  // namespace norv::io
