#pragma once

namespace norv::tools {

// Sends standard output to /dev/null for its lifetime, for the reader's
// progress lines, which are meant for the device's console and are written
// there directly. Inactive when
// constructed with active false.
class QuietStdout {
 public:
  explicit QuietStdout(bool active);
  ~QuietStdout();

  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace norv::tools
