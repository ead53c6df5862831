/*
 * Compares the whole shell text that PurgeCommand builds from a time in seconds, because its
 * quoting and name patterns decide which entries of /tmp/ are deleted.
 */
#include "driver/purge_command.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace norv::upgrader {
namespace {

TEST(PurgeCommand, SparesTheCurrentWindowAndItsNeighboursInThirtyTwoBitArithmetic) {
  // The window number is now divided by 1000: 1700000123 gives 1700000, with 1699999 and 1700001
  // beside it. For 0 to 999 it is 0, and one less wraps to 4294967295.
  static const struct {
    uint32_t now;
    const char* n;
    const char* previous;
    const char* next;
  } cases[] = {
      {1700000123u, "1700000", "1699999", "1700001"},
      {1700000999u, "1700000", "1699999", "1700001"},
      {1700001000u, "1700001", "1700000", "1700002"},
      {0u, "0", "4294967295", "1"},
      {999u, "0", "4294967295", "1"},
      {1000u, "1", "0", "2"},
      {4294967295u, "4294967", "4294966", "4294968"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud") + c.n +
                                 "*\" ! -name \"ud" + c.previous + "*\" ! -name \"ud" + c.next +
                                 "*\" -print0 | xargs -0 rm -rf";
    EXPECT_EQ(PurgeCommand(c.now), expected) << "now=" << c.now;
  }
}

TEST(PurgeCommand, FullTextAtAFixedTime) {
  EXPECT_EQ(PurgeCommand(1700000123u),
            "find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud1700000*\" ! -name \"ud1699999*\" "
            "! -name \"ud1700001*\" -print0 | xargs -0 rm -rf");
}

}  // namespace
}  // namespace norv::upgrader
