#include "driver/validator_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norv::upgrader {
namespace {

// Statuses as system(3) really returns them for a shell that ends this way.
TEST(ValidatorExitStatus, DecodesRealShellStatuses) {
  static const struct {
    const char* command;
    int expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 2", 2},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + 9},
      {"kill -TERM $$", 128 + 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidatorExitStatus(std::system(c.command)), c.expected) << c.command;
  }
}

TEST(ValidatorExitStatus, NoShellStaysMinusOne) { EXPECT_EQ(ValidatorExitStatus(-1), -1); }

}  // namespace
}  // namespace norv::upgrader
