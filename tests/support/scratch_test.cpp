/*
 * Makes uniquely named scratch folders, aborting the process or failing the current test when one
 * cannot be made.
 */
#include "tests/support/scratch_test.h"

#include <cstdio>
#include <cstdlib>

namespace norv::test {

std::string ScratchBase() { return TmpdirOr(FW_TEST_SCRATCH); }

Scratch::Scratch(const std::string& prefix) {
  if (!folder_.Make(ScratchBase(), prefix)) {
    (void)std::fprintf(stderr, "cannot make a scratch folder in %s\n", ScratchBase().c_str());
    std::abort();
  }
}

void ScratchTest::MakeScratch() {
  std::string prefix = prefix_;
  if (prefix.empty()) {
    // Parameterized suites are named "Instance/Suite".
    prefix = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    for (char& c : prefix) {
      // A slash would point mkdtemp into a folder that need not exist, so "All/Suite" becomes
      // "All_Suite.".
      c = c == '/' ? '_' : c;
    }
    prefix += ".";
  }
  const std::string base = ScratchBase();
  // On failure this returns at once, leaving root_ as it was.
  ASSERT_TRUE(scratch_.Make(base, prefix)) << base << "/" << prefix << "XXXXXX";
  root_ = scratch_.Path();
}

}  // namespace norv::test
