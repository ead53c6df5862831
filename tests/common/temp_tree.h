#pragma once

#include <sys/stat.h>
#include <unistd.h>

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
    const std::string base = TmpdirOr(COMMON_TEST_SCRATCH);
    ASSERT_TRUE(scratch_.Make(base, "common_test.")) << base << "/common_test.XXXXXX";
    root_ = scratch_.Path();
  }

  void TearDown() override { scratch_.Remove(); }

 public:
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Writes content to name with exactly the given permission bits.
  void MakeFile(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string path = Path(name);
    ASSERT_TRUE(WriteWholeFile(path, content, mode)) << path;
  }

  void MakeDirectory(const std::string& name, mode_t mode = 0755) const {
    std::string path = Path(name);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  void MakeLink(const std::string& name, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0) << name << " -> " << target;
  }

  static std::string ReadAll(const std::string& path) { return FileContent(path); }

  static std::string LinkTarget(const std::string& path) {
    std::vector<char> buffer(8192);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    return n < 0 ? "<not a link>" : std::string(buffer.data(), static_cast<size_t>(n));
  }

  // Names in a folder, sorted, without "." and "..".
  static std::vector<std::string> List(const std::string& directory) { return ListFolder(directory); }

 protected:
  std::string root_;

 private:
  ScratchFolder scratch_;
};

}  // namespace norv::test
