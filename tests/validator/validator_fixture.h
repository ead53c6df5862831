#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader::test {

// A temporary tree with a package database beside it whose paths point into
// the tree.
class ValidatorFixture : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }

  static std::string CaptureStdoutOf(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
  }

  // The three validation passes, each expected to succeed.
  static void ValidateAll(Validator& validator) {
    ASSERT_TRUE(validator.ValidateDirectories());
    ASSERT_TRUE(validator.ValidateFiles());
    ASSERT_TRUE(validator.ValidateLinks());
  }

  UmaskGuard mask{022};
  Scratch scratch;
  TestDb db{scratch / "filesystem.db"};
};

}  // namespace norv::upgrader::test
