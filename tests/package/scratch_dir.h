#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const ssize_t written = ::write(fd, content.data(), content.size());
  const int closed = ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(content.size())) << path;
  ASSERT_EQ(closed, 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "<unreadable>";
  }
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> List(const std::string& directory) { return ListFolder(directory); }

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : PACKAGE_TEST_SCRATCH;
    pattern += "/package_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    root_ = pattern;
  }

  void TearDown() override {
    if (!root_.empty()) {
      ::nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;

 private:
  static int RemoveEntry(const char* path, const struct stat* /*status*/, int /*type*/, FTW* /*walk*/) {
    return ::remove(path);
  }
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

// Splits text into lines without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace norv::test
