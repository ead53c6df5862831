#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

// Test helpers for the package and tool tests: a scratch folder per test and
// whole-file reads and writes. Plain system calls on purpose, so the helpers
// do not depend on the code under test.
namespace norv::test {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(WriteWholeFile(path, content, mode)) << path;
}

inline std::string ReadFile(const std::string& path) { return FileContent(path); }

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> List(const std::string& directory) { return ListFolder(directory); }

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = TmpdirOr(PACKAGE_TEST_SCRATCH);
    ASSERT_TRUE(scratch_.Make(base, "package_test.")) << base << "/package_test.XXXXXX";
    root_ = scratch_.Path();
  }

  void TearDown() override { scratch_.Remove(); }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;

 private:
  ScratchFolder scratch_;
};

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
    std::string text = ReadFile(path_);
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
