#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/test_files.h"

namespace norv::test {

// Sends standard output to a file while alive; Text() stops the capture and
// returns what was written. (GoogleTest's own capture uses a fixed /tmp.)
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path), saved_(SaveStdout()) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
  }
  ~StdoutCapture() { Stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() {
    Stop();
    std::string text = FileContent(path_);
    ::unlink(path_.c_str());
    return text;
  }

 private:
  static int SaveStdout() {
    (void)std::fflush(stdout);
    return ::dup(STDOUT_FILENO);
  }

  void Stop() {
    if (saved_ >= 0) {
      (void)std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::string path_;
  int saved_ = -1;
};

}  // namespace norv::test
