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

namespace norv::test {

// A fresh folder per test under $TMPDIR, or under the build tree when that is
// unset; removed with everything in it afterwards.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : COMMON_TEST_SCRATCH;
    pattern += "/common_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    root_ = pattern;
  }

  void TearDown() override {
    if (!root_.empty()) {
      ::nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }

 public:
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Writes content to name with exactly the given permission bits.
  void MakeFile(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string path = Path(name);
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const ssize_t written = ::write(fd, content.data(), content.size());
    const int closed = ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(content.size())) << path;
    ASSERT_EQ(closed, 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  void MakeDirectory(const std::string& name, mode_t mode = 0755) const {
    std::string path = Path(name);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  void MakeLink(const std::string& name, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0) << name << " -> " << target;
  }

  static std::string ReadAll(const std::string& path) {
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "<unreadable>";
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
  }

  static std::string LinkTarget(const std::string& path) {
    std::vector<char> buffer(8192);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    return n < 0 ? "<not a link>" : std::string(buffer.data(), static_cast<size_t>(n));
  }

  // Names in a folder, sorted, without "." and "..".
  // Names in a folder, sorted, without "." and "..".
  static std::vector<std::string> List(const std::string& directory) { return ListFolder(directory); }

 protected:
  std::string root_;

 private:
  static int RemoveEntry(const char* path, const struct stat* /*status*/, int /*type*/, FTW* /*walk*/) {
    return ::remove(path);
  }
};

}  // namespace norv::test
