#include "validator/space_rule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace norv::upgrader {
namespace {

TEST(SpaceRuleTest, AllowsOnlyWithAFifthInReserve) {
  const uint32_t kMax = UINT32_MAX;
  static const struct {
    uint32_t required;
    uint32_t largest;
    uint32_t freeBytes;
    bool allowed;
  } cases[] = {
      {0, 0, 0, true},  // nothing to write fits anywhere
      {1, 0, 0, false},
      {0, 1, 0, false},
      {0, 1, 1, false},  // 1.2 > 1
      {5, 0, 6, true},   // 6 exactly
      {5, 1, 6, false},
      {1000, 0, 1200, true},  // the boundary itself
      {1000, 0, 1199, false},
      {1001, 0, 1200, false},
      {500, 500, 1200, true},  // the largest file counts like the estimate
      {500, 501, 1200, false},
      {0, 1000, 1200, true},
      {1000, 0, 1000, false},        // no longer allowed by a fifth over the free space
      {3579139412u, 0, kMax, true},  // 6 x R = 21474836472 <= 5 x F = 21474836475
      {3579139413u, 0, kMax, false},
      {kMax, kMax, kMax, false},  // no overflow in R + L
      {kMax, 0, kMax, false},
      {0, 0, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.required << " + " << c.largest << " of " << c.freeBytes);
    EXPECT_EQ(SpaceRuleAllows(c.required, c.largest, c.freeBytes), c.allowed);
  }
}

TEST(SpaceRuleTest, NeededSaturates) {
  EXPECT_EQ(SpaceNeeded(0, 0), 0u);
  EXPECT_EQ(SpaceNeeded(1000, 200), 1200u);
  EXPECT_EQ(SpaceNeeded(UINT32_MAX - 1, 1), UINT32_MAX);
  EXPECT_EQ(SpaceNeeded(UINT32_MAX, UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(SpaceNeeded(3000000000u, 3000000000u), UINT32_MAX);
}

}  // namespace
}  // namespace norv::upgrader
