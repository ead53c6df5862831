// A path swapped for a link to a canary at the very moment the repair
// changes its mode: the change reaches the file that was checked, never the
// canary. The swap is made by the traced calls, just before the first mode
// change, so it lands in the window every time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/traced_calls.h"
#include "tests/validator/validator_fixture.h"

namespace norv::upgrader::test {
namespace {

using norv::test::traced::Call;

class RepairSwapTest : public ValidatorFixture {};

TEST_F(RepairSwapTest, ModeRepairNeverReachesALinkSwappedIn) {
  const struct {
    const char* name;
    bool directory;
  } cases[] = {{"file", false}, {"folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = P(c.name);
    const std::string canary = P(std::string(c.name) + ".canary");
    if (c.directory) {
      MakeFolder(path, 0700);
      MakeFolder(canary, 0700);
      db.AddDir(path, 0755);
    } else {
      WriteFile(path, "content\n", 0600);
      WriteFile(canary, "canary\n", 0600);
      db.AddFile(path, 0644, "content\n");
    }
    Validator validator(db.Handle(), false);
    CaptureStdoutOf([&] { ValidateAll(validator); });
    // The checked entry moves aside and a link to the canary takes its
    // name, once, at the first change of a mode by descriptor or by name.
    const std::string moved = path + ".checked";
    bool swapped = false;
    const auto swap = [&](const std::string&) {
      if (!swapped) {
        swapped = true;
        ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(canary.c_str(), path.c_str()), 0);
      }
    };
    norv::test::traced::Before(Call::kFdChmod, swap);
    norv::test::traced::Before(Call::kPathChmod, swap);
    norv::test::traced::Start();
    CaptureStdoutOf([&] { (void)(c.directory ? validator.RepairDirectories() : validator.RepairFiles()); });
    (void)norv::test::traced::Stop();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(PermissionsOf(canary), c.directory ? 0700u : 0600u);
    EXPECT_EQ(PermissionsOf(moved), c.directory ? 0755u : 0644u);
  }
}

// While a file is replaced its old and new copies both hold room: the
// repair syncs and renames what it has before a replacement would hold more
// than the room reserved for the largest one. New files hold nothing extra.
TEST_F(RepairSwapTest, ReplacementsAreRenamedBeforeTheyHoldMoreThanTheRoomReserved) {
  const struct {
    const char* name;
    bool replacing;
    size_t syncs;  // two per batch: before and after its renames
  } cases[] = {{"replacements", true, 4}, {"new files", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = P(c.name);
    MakeFolder(folder);
    for (const char* name : {"/a", "/b"}) {
      if (c.replacing) {
        WriteFile(folder + name, "old content!\n");
      }
      db.AddFile(folder + name, 0644, "new content!\n");
    }
    Validator validator(db.Handle(), false);
    CaptureStdoutOf([&] { ValidateAll(validator); });
    norv::test::traced::Start();
    CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairFiles(folder + "/")); });
    size_t syncs = 0;
    for (const norv::test::traced::Event& event : norv::test::traced::Stop()) {
      syncs += event.call == Call::kSyncAll ? 1 : 0;
    }
    EXPECT_EQ(syncs, c.syncs);
    EXPECT_EQ(FileContent(folder + "/b"), "new content!\n");
  }
}

}  // namespace
}  // namespace norv::upgrader::test
