#include "common/console.h"

#include <cerrno>
#include <cstdio>

namespace norv::io {

void PrintLine(const std::string& text) {
  const int savedErrno = errno;
  // A console line that cannot be written has nowhere else to go.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
  errno = savedErrno;
}

}  // namespace norv::io
