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

// The figure the refusal reports is what the rule asks for: the rule allows
// exactly when the free bytes reach it, so a refusal never shows a figure
// at or below the free space.
TEST(SpaceRuleTest, RequiresTheFigureTheRuleComparesWith) {
  const uint32_t kMax = UINT32_MAX;
  static const struct {
    uint32_t required;
    uint32_t largest;
    uint64_t figure;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 2},  // 1.2 rounded up
      {5, 0, 6},
      {5, 1, 8},  // 7.2
      {1000, 200, 1440},
      {500, 501, 1202},            // 1201.2
      {kMax, kMax, 10307921508u},  // no overflow, no saturation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.required << " + " << c.largest);
    EXPECT_EQ(SpaceRuleRequires(c.required, c.largest), c.figure);
  }
  for (const uint32_t required : {0u, 1u, 2u, 3u, 4u, 5u, 999u, 1000u, 3579139412u, 3579139413u, kMax}) {
    for (const uint32_t largest : {0u, 1u, 7u, 1000u}) {
      const uint64_t figure = SpaceRuleRequires(required, largest);
      for (const uint64_t freeBytes : {figure - 1, figure, figure + 1}) {
        if (freeBytes > kMax) {  // figure - 1 of 0 wraps
          continue;
        }
        SCOPED_TRACE(::testing::Message() << required << " + " << largest << " of " << freeBytes);
        EXPECT_EQ(SpaceRuleAllows(required, largest, static_cast<uint32_t>(freeBytes)), freeBytes >= figure);
      }
    }
  }
}

}  // namespace
}  // namespace norv::upgrader
