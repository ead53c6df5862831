/*
 * Feeds a table of byte counts to SpaceRuleAllows and SpaceRuleRequires and compares the verdict
 * and the reported sum with the values written in each row. The rows sit on both sides of the
 * point where the sum equals the free bytes, then go to the edges of the 32-bit inputs.
 */
#include "validator/space_rule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace norv::upgrader {
namespace {

// The update goes ahead exactly when the growth R and the old copies L
// that stand beside their replacements fit in the free bytes F, and the
// refusal reports R + L, summed without wrapping.
TEST(SpaceRuleTest, GoesAheadExactlyWhenGrowthAndOldCopiesFit) {
  const uint32_t kMax = UINT32_MAX;
  const uint64_t k2To31 = uint64_t{1} << 31;
  const uint32_t kMiB = 1u << 20;
  const uint32_t kSixMiB = 6 * kMiB;
  // Growth and free bytes are 32 bits wide here but the reported sum is 64, since it can pass
  // 2^32: 2^31 + 2^31 cut to 32 bits would be 0 and would seem to fit in 0 free bytes.
  static const struct {
    const char* name;
    uint32_t required;
    uint64_t oldCopies;
    uint32_t freeBytes;
    bool allowed;
    uint64_t reported;
  } cases[] = {
      {"nothing to write fits anywhere", 0, 0, 0, true, 0},
      {"one byte without room", 1, 0, 0, false, 1},
      {"an old copy without room", 0, 1, 0, false, 1},
      {"exactly the free bytes", 1000, 200, 1200, true, 1200},
      {"one byte over", 1000, 201, 1200, false, 1201},
      {"the old copy counts like the growth", 0, 1201, 1200, false, 1201},
      {"a new 6 MiB file in 6.6 MiB", kSixMiB, 0, kSixMiB + kSixMiB / 10, true, kSixMiB},
      {"a change that fits with little to spare", 5000000, 1000000, 6000100, true, 6000000},
      {"a fifth over the free bytes no longer goes ahead", 1200, 0, 1000, false, 1200},
      {"a rewrite of the same size needs its old copy", 0, 4096, 4095, false, 4096},
      {"2^31 + 2^31 does not wrap to 0", static_cast<uint32_t>(k2To31), k2To31, 0, false, uint64_t{1} << 32},
      {"2^32 - 1 + 1 does not wrap to 0", kMax, 1, 0, false, uint64_t{1} << 32},
      {"2^32 - 1 + 1 is more than any free count", kMax, 1, kMax, false, uint64_t{1} << 32},
      {"the largest of both", kMax, kMax, kMax, false, uint64_t{kMax} * 2},
      {"the largest growth in the largest free count", kMax, 0, kMax, true, kMax},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message; EXPECT lets the later rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpaceRuleAllows(c.required, c.oldCopies, c.freeBytes), c.allowed);
    EXPECT_EQ(SpaceRuleRequires(c.required, c.oldCopies), c.reported);
  }
}

}  // namespace
}  // namespace norv::upgrader
