/*
 * Tests the two functions that handle the feeder's path: IsFeederPath decides whether an argument
 * may be used at all, and FeederKillCommand turns an accepted path into a pkill command line. The
 * second relies on the first, because the name goes to pkill without any marker that ends the
 * options.
 */
#include "driver/feeder_argument.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/feeder_commands.h"

namespace norv::upgrader {
namespace {

// What follows "/tmp/" must be one non-empty name without a slash, other than "." and "..". A
// leading '-' is refused since pkill would read a name such as "-uroot" as an option; odd
// characters and great length are no reason to refuse.
TEST(IsFeederPath, AcceptsOnlyANameDirectlyInTmp) {
  static const struct {
    std::string argument;
    bool accepted;
  } cases[] = {
      {"/tmp/wdfeed", true},
      {"/tmp/p", true},
      {"/tmp/.hidden", true},
      {"/tmp/..a", true},
      {"/tmp/a-", true},
      {"/tmp/wd feed", true},
      {"/tmp/a'b;reboot", true},  // quoted wherever it is used
      {"/tmp/a\nb", true},
      {"/tmp/" + std::string(300, 'w'), true},
      {"", false},
      {"/tmp", false},
      {"/tmp/", false},
      {"/tmp/.", false},
      {"/tmp/..", false},
      {"/tmp/-uroot", false},
      {"/tmp/-", false},
      {"/tmp/--help", false},
      {"/tmp/a/b", false},
      {"/tmp/a/", false},
      {"/tmp//a", false},
      {"/tmp/../etc/shadow", false},
      {"/etc/hostname", false},
      {"/TMP/wdfeed", false},
      {"/tmpx/wdfeed", false},
      {"tmp/wdfeed", false},
      {"wdfeed", false},
      {"--help", false},
      {"--version", false},
      {"-x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFeederPath(c.argument), c.accepted) << c.argument;
  }
}

TEST(FeederKillCommand, MatchesTheExactProcessNameTheKernelKeeps) {
  // The order is cut, escape, quote. The kernel keeps 15 characters of a process name, and with -x
  // a longer pattern would match nothing. Escaping first would spend those 15 on backslashes:
  // "[x](y){2}?\" has 11 characters but 19 once escaped. In "0123456789abcd'ef" the cut leaves the
  // quote as character 15, and the shell quoting then writes it as '\''.
  static const struct {
    std::string path;
    std::string command;
  } cases[] = {
      {"/tmp/wdfeed", "pkill -9 -x wdfeed"},
      {"/tmp/p", "pkill -9 -x p"},
      // Regular-expression characters match only themselves.
      {"/tmp/.hidden", "pkill -9 -x '\\.hidden'"},
      {"/tmp/.*", "pkill -9 -x '\\.\\*'"},
      {"/tmp/a+b|c^$", "pkill -9 -x 'a\\+b\\|c\\^\\$'"},
      {"/tmp/[x](y){2}?\\", "pkill -9 -x '\\[x\\]\\(y\\)\\{2\\}\\?\\\\'"},
      // 15 characters stay whole; longer names are cut to the first 15.
      {"/tmp/wdfeed-01234567", "pkill -9 -x wdfeed-01234567"},
      {"/tmp/wdfeed-0123456789", "pkill -9 -x wdfeed-01234567"},
      {"/tmp/wdfeed-0123456789abc", "pkill -9 -x wdfeed-01234567"},
      // Quoted after the cut, so the quotes are never cut off.
      {"/tmp/wd feed", "pkill -9 -x 'wd feed'"},
      {"/tmp/wd feed with a long name", "pkill -9 -x 'wd feed with a '"},
      {"/tmp/0123456789abcd'ef", "pkill -9 -x '0123456789abcd'\\'''"},
      {"/tmp/$(reboot)", "pkill -9 -x '\\$\\(reboot\\)'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(IsFeederPath(c.path)) << c.path;
    EXPECT_EQ(FeederKillCommand(c.path), c.command) << c.path;
  }
}

}  // namespace
}  // namespace norv::upgrader
