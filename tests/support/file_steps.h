#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

// Steps that build a test's files and fail the test when they cannot be
// done. Paths are whole paths.
namespace norv::test {

// Writes content, then sets mode exactly (no umask, set-user-ID kept).
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(WriteWholeFile(path, content, mode)) << path;
}

// A folder with exactly the given permission bits.
inline void MakeFolder(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void MakeSymlink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << " -> " << target;
}

}  // namespace norv::test
