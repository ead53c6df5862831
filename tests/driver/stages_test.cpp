// The stage machine after the preparation, on a device held in memory: the
// order of the stages, when the cleanup runs and what it removes, which
// upload is chosen, and what is left on the device when a stage fails.
#include "driver/stages.h"

#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cleanup/static_files.h"
#include "tests/driver/stage_scene.h"

namespace norv::upgrader {
namespace {

using test::kRequiredSpace;
using Events = std::vector<std::string>;

class StagesTest : public ::testing::Test {
 protected:
  int Run() { return RunUpgradeStages(device, "/tmp/wdfeed", record, UncheckedTrust); }

  // Whether path holds inner file index of the scene's package with mode.
  void ExpectInstalled(const std::string& path, size_t index, mode_t mode) const {
    const test::MemoryDevice::Node* node = device.Find(path);
    ASSERT_NE(node, nullptr) << path;
    EXPECT_EQ(node->content, test::ScenePayloads()[index]) << path;
    EXPECT_EQ(node->mode, mode) << path;
  }

  test::SceneDevice device;
  RunRecord record;
};

// Room, locate, unpack, validator, closing, finish: each stage's work on
// the device comes in this order, the chosen upload is removed once its
// files are in place, and the three inner files stand with their modes.
TEST_F(StagesTest, AWholeRunDoesEveryStageInOrder) {
  device.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
  EXPECT_EQ(Run(), 1);
  const Events expected = {
      "write progress",  // space
      "sync",
      "free space /",
      "write progress",  // locate
      "list /tmp/ramdisk",
      "open /tmp/ramdisk//ud1",
      "write progress",  // unpack
      "replace /tmp/treemend",
      "replace /usr/lib/libsqlite3.so.0.8.6",
      "replace /tmp/filesystem.db",
      "write progress",  // validator
      "unlink /tmp/ramdisk//ud1",
      "sync",
      "run ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so",
      "run ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0",
      "private folder /tmp/ramdisk/.result.fwpilot-AbC123",
      std::string("run TREEMEND_RESULT_FILE=/tmp/ramdisk/.result.fwpilot-AbC123/result.json ") +
          "TREEMEND_PROGRESS_FD=pipe /tmp/treemend /tmp/filesystem.db",
      "read /tmp/ramdisk/.result.fwpilot-AbC123/result.json",
      "remove folder /tmp/ramdisk/.result.fwpilot-AbC123",
      "run rm /etc/upgrade_started",
      "write installed",
      "write progress",  // closing
      "sync",
      "run systemctl preset-all",
      "run systemctl mask user@example.com",
      "write progress",  // complete
      "run journalctl --flush",
      "run record",
      "remove progress",
      "sync",
      "run pkill -9 -x wdfeed",
      "unlink /tmp/wdfeed",
      "run watchdog /dev/watchdog -T 5",
  };
  EXPECT_EQ(device.events, expected);
  EXPECT_FALSE(device.Exists("/tmp/ramdisk/ud1"));
  ExpectInstalled("/tmp/treemend", 2, 0700);
  ExpectInstalled("/usr/lib/libsqlite3.so.0.8.6", 3, 0755);
  ExpectInstalled("/tmp/filesystem.db", 4, 0600);
  EXPECT_EQ(record.stage, DriverStage::kComplete);
  EXPECT_TRUE(record.upgraded);
  EXPECT_EQ(record.packagePath, "/tmp/ramdisk//ud1");
  EXPECT_EQ(record.packageSize, test::ScenePackage().size());
  EXPECT_TRUE(device.Logged(LOG_DEBUG, "Successfully upgraded firmware\n"));
}

// The cleanup runs only when the measured room is short, removes the static
// files, and when they do not give enough the run stops before the search
// with status 0. A measurement that fails lets the run go on.
struct SpaceCase {
  const char* name;
  uint32_t freeSpace;
  uint32_t staticFileSize;  // of each of the first two static files
  bool measurementFails;
  bool cleanupRuns;
  int status;
};

class SpaceRuleTest : public StagesTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceRuleTest, CleansOnlyWhenShortAndStopsWhenItCannotFreeEnough) {
  const SpaceCase& c = GetParam();
  const std::string first = "/web/config/dmz.html";
  const std::string second = "/usr/sbin/ip6tables";
  device.AddSizedFile(first, c.staticFileSize);
  device.AddSizedFile(second, c.staticFileSize);
  device.AddFile("/home/keep.txt", "not on the list");
  device.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
  device.freeSpace = c.freeSpace;
  if (c.measurementFails) {
    device.Fail("freespace", "/", EIO);
  }

  EXPECT_EQ(Run(), c.status);
  EXPECT_EQ(device.Logged(LOG_DEBUG, "Running cleanup to allow for upgrade\n"), c.cleanupRuns);
  EXPECT_EQ(device.Exists(first), !c.cleanupRuns);
  EXPECT_EQ(device.Exists(second), !c.cleanupRuns);
  EXPECT_TRUE(device.Exists("/home/keep.txt"));
  // Every static file is asked to go, in the list's order, before the
  // search or the finish.
  Events removals;
  for (const std::string& event : device.events) {
    if (event.compare(0, 5, "list ") == 0 || event.compare(0, 4, "run ") == 0) {
      break;
    }
    if (event.compare(0, 7, "unlink ") == 0) {
      removals.push_back(event);
    }
  }
  Events expectedRemovals;
  if (c.cleanupRuns) {
    for (const std::string& path : cleanup::StaticFileList()) {
      expectedRemovals.push_back("unlink " + path);
    }
  }
  EXPECT_EQ(removals, expectedRemovals);
  if (c.cleanupRuns) {
    ASSERT_FALSE(device.printed.empty());
    EXPECT_EQ(device.printed.front(), "Clearing unused static files");
  }

  // The record keeps the last measurement, after the cleanup when it ran.
  if (c.measurementFails) {
    EXPECT_FALSE(record.space.has_value());
  } else {
    ASSERT_TRUE(record.space.has_value());
    EXPECT_EQ(record.space->freeBytes, c.freeSpace + (c.cleanupRuns ? 2 * c.staticFileSize : 0));
    EXPECT_EQ(record.space->required, kRequiredSpace);
  }

  const bool stopped = c.status == 0;
  EXPECT_EQ(device.Logged(LOG_ERR, "Unable to sufficiently cleanup the OS\n"), stopped);
  EXPECT_EQ(device.EventsStartingWith("list ").empty(), stopped);
  EXPECT_EQ(device.Exists("/tmp/ramdisk/ud1"), stopped);
  EXPECT_EQ(record.stage, stopped ? DriverStage::kSpace : DriverStage::kComplete);
  if (stopped) {
    EXPECT_EQ(record.reason, "Unable to sufficiently cleanup the OS");
    EXPECT_FALSE(device.Exists("/tmp/treemend"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SpaceRuleTest,
    ::testing::Values(SpaceCase{"ExactlyEnough", kRequiredSpace, 4000, false, false, 1},
                      SpaceCase{"CleanupFreesExactlyEnough", kRequiredSpace - 8000, 4000, false, true, 1},
                      SpaceCase{"CleanupFreesOneByteTooFew", kRequiredSpace - 8001, 4000, false, true, 0},
                      SpaceCase{"NothingToRemove", kRequiredSpace - 1, 0, false, true, 0},
                      SpaceCase{"ShortButUnmeasurable", kRequiredSpace - 1, 4000, true, false, 1}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

// Which upload the search chooses: the scene is built on the device, and the
// run must end having taken the upload at chosen (or none) and said each
// refusal at LOG_ERR.
struct LocateCase {
  const char* name;
  std::function<void(test::SceneDevice&)> scene;
  const char* chosen;  // "" when none is
  std::vector<std::string> refusals;
  std::vector<std::string> candidates;  // the record's, "PATH CODE" ("chosen" for the one chosen)
};

// The record's candidates as the table gives them.
std::vector<std::string> Seen(const RunRecord& record) {
  std::vector<std::string> lines;
  for (const Candidate& candidate : record.candidates) {
    lines.push_back(candidate.path + " " + (candidate.chosen ? "chosen" : candidate.why.code));
    EXPECT_EQ(candidate.chosen, candidate.why.reason.empty()) << candidate.path;
  }
  return lines;
}

// The lines of junk uploads folder/udjunk0 to count - 1, all invalid.
std::vector<std::string> JunkSeen(const std::string& folder, int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    lines.push_back(folder + "udjunk" + std::to_string(i) + " invalid_package");
  }
  return lines;
}

std::vector<std::string> Seen(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> lines;
  for (const auto& part : parts) {
    lines.insert(lines.end(), part.begin(), part.end());
  }
  return lines;
}

class LocateRuleTest : public StagesTest, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(LocateRuleTest, ChoosesTheFirstValidUploadOfTheFirstFolderThatHasOne) {
  const LocateCase& c = GetParam();
  c.scene(device);
  const std::string chosen = c.chosen;

  EXPECT_EQ(Run(), chosen.empty() ? 0 : 1);
  std::vector<std::string> refusals;
  for (const auto& [priority, message] : device.logs) {
    if (message.compare(0, 13, "Passing over ") == 0) {
      EXPECT_EQ(priority, LOG_ERR) << message;
      refusals.push_back(message);
    }
  }
  EXPECT_EQ(refusals, c.refusals);
  EXPECT_EQ(Seen(record), c.candidates);
  EXPECT_EQ(record.candidatesOmitted, 0u);
  if (chosen.empty()) {
    EXPECT_TRUE(device.Logged(LOG_ERR, "Unable to locate upgrade file\n"));
    EXPECT_EQ(record.stage, DriverStage::kLocate);
    EXPECT_TRUE(device.EventsStartingWith("replace ").empty());
    return;
  }
  EXPECT_EQ(record.packagePath, chosen);
  // The entry chosen is what is removed, never what a link leads to.
  EXPECT_EQ(device.EventsStartingWith("unlink /tmp/"), (Events{"unlink " + chosen, "unlink /tmp/wdfeed"}));
  EXPECT_FALSE(device.Exists(chosen));
  ExpectInstalled("/tmp/filesystem.db", 4, 0600);
}

void Valid(test::SceneDevice& device, const std::string& path) { device.AddFile(path, test::ScenePackage()); }

// count small invalid uploads folder/udjunkN, each newer than the last and
// all newer than the time 1700000000.
void Junk(test::SceneDevice& device, const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/udjunk" + std::to_string(i);
    device.AddFile(path, "not a package");
    device.SetModified(path, 1700000100 + i);
  }
}

// The oldest upload of all, valid.
void OldValid(test::SceneDevice& device, const std::string& path) {
  Valid(device, path);
  device.SetModified(path, 1700000000);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, LocateRuleTest,
    ::testing::Values(
        // Far more length than disk blocks: passed over before a byte is read.
        LocateCase{"SparseUploadPassedOverUnread",
                   [](test::SceneDevice& d) {
                     d.AddSizedFile("/tmp/ramdisk/udsparse", 2000000000u);
                     Valid(d, "/tmp/ramdisk/udreal");
                   },
                   "/tmp/ramdisk//udreal",
                   {"Passing over /tmp/ramdisk//udsparse: sparse, 0 of 2000000000 bytes on disk\n"},
                   {"/tmp/ramdisk//udsparse sparse", "/tmp/ramdisk//udreal chosen"}},
        // Up to 1 MiB a hole does not matter: the file is read (and invalid).
        LocateCase{"SmallSparseUploadIsRead",
                   [](test::SceneDevice& d) {
                     d.AddSizedFile("/tmp/ramdisk/udsparse", 1u << 20);
                     Valid(d, "/tmp/ramdisk/udreal");
                   },
                   "/tmp/ramdisk//udreal",
                   {},
                   {"/tmp/ramdisk//udsparse invalid_package", "/tmp/ramdisk//udreal chosen"}},
        LocateCase{"SixteenUploadsAreRead",
                   [](test::SceneDevice& d) {
                     OldValid(d, "/tmp/ramdisk/udold");
                     Junk(d, "/tmp/ramdisk", 15);
                   },
                   "/tmp/ramdisk//udold",
                   {},
                   {"/tmp/ramdisk//udold chosen"}},
        // One budget for both folders: ten read in /tmp/ramdisk/ leave six
        // for /tmp/, whose oldest is passed over.
        LocateCase{"BeyondSixteenTheOldestArePassedOver",
                   [](test::SceneDevice& d) {
                     Junk(d, "/tmp/ramdisk", 10);
                     OldValid(d, "/tmp/udold");
                     Junk(d, "/tmp", 6);
                   },
                   "",
                   {"Passing over 1 uploads in /tmp/ unread, other users' and the oldest first: at most 16 are read in "
                    "a run\n"},
                   Seen({JunkSeen("/tmp/ramdisk//", 10), {"/tmp//udold over_cap"}, JunkSeen("/tmp//", 6)})},
        // Sparse and refused entries take no place among the sixteen.
        LocateCase{"PassedOverEntriesTakeNoPlace",
                   [](test::SceneDevice& d) {
                     OldValid(d, "/tmp/ramdisk/udold");
                     Junk(d, "/tmp/ramdisk", 15);
                     d.AddSizedFile("/tmp/ramdisk/udsparse", 4u << 20);
                   },
                   "/tmp/ramdisk//udold",
                   {"Passing over /tmp/ramdisk//udsparse: sparse, 0 of 4194304 bytes on disk\n"},
                   {"/tmp/ramdisk//udold chosen", "/tmp/ramdisk//udsparse sparse"}},
        LocateCase{"RamdiskBeforeTmp",
                   [](test::SceneDevice& d) {
                     Valid(d, "/tmp/udfirst");
                     Valid(d, "/tmp/ramdisk/udsecond");
                   },
                   "/tmp/ramdisk//udsecond",
                   {},
                   {"/tmp/ramdisk//udsecond chosen"}},
        LocateCase{"TmpWhenTheRamdiskHasNone",
                   [](test::SceneDevice& d) {
                     d.AddFile("/tmp/ramdisk/udnot", "not a package");
                     Valid(d, "/tmp/udpkg");
                   },
                   "/tmp//udpkg",
                   {},
                   {"/tmp/ramdisk//udnot invalid_package", "/tmp//udpkg chosen"}},
        LocateCase{"TmpWhenTheRamdiskCannotBeListed",
                   [](test::SceneDevice& d) {
                     Valid(d, "/tmp/ramdisk/udpkg");
                     Valid(d, "/tmp/udpkg");
                     d.Fail("list", "/tmp/ramdisk", EACCES);
                   },
                   "/tmp//udpkg",
                   {},
                   {"/tmp//udpkg chosen"}},
        LocateCase{"NamesNotStartingUdPassedOver",
                   [](test::SceneDevice& d) {
                     Valid(d, "/tmp/ramdisk/package");
                     Valid(d, "/tmp/ramdisk/Udpkg");
                     Valid(d, "/tmp/ramdisk/xud");
                     Valid(d, "/tmp/ramdisk/upd");
                     Valid(d, "/tmp/ramdisk/ud");
                   },
                   "/tmp/ramdisk//ud",
                   {},
                   {"/tmp/ramdisk//ud chosen"}},
        LocateCase{"FirstValidInListingOrderWins",
                   [](test::SceneDevice& d) {
                     Valid(d, "/tmp/ramdisk/udz");
                     Valid(d, "/tmp/ramdisk/uda");
                   },
                   "/tmp/ramdisk//udz",
                   {},
                   {"/tmp/ramdisk//udz chosen"}},
        LocateCase{"InvalidOnesPassedOver",
                   [](test::SceneDevice& d) {
                     d.AddFile("/tmp/ramdisk/udcorrupt", test::CorruptScenePackage());
                     d.AddFile("/tmp/ramdisk/udshort", test::ScenePackage().substr(0, 300));
                     d.AddFifo("/tmp/ramdisk/udfifo");
                     d.AddFolder("/tmp/ramdisk/udfolder");
                     d.AddLink("/tmp/ramdisk/uddangling", "/nowhere");
                     Valid(d, "/tmp/ramdisk/udgood");
                   },
                   "/tmp/ramdisk//udgood",
                   {},
                   {"/tmp/ramdisk//udcorrupt invalid_package", "/tmp/ramdisk//udshort invalid_package",
                    "/tmp/ramdisk//udfifo not_regular_file", "/tmp/ramdisk//udfolder not_regular_file",
                    "/tmp/ramdisk//uddangling not_regular_file", "/tmp/ramdisk//udgood chosen"}},
        LocateCase{"UnopenableOnePassedOver",
                   [](test::SceneDevice& d) {
                     Valid(d, "/tmp/ramdisk/udlocked");
                     Valid(d, "/tmp/ramdisk/udopen");
                     d.Fail("open", "/tmp/ramdisk/udlocked", EACCES);
                   },
                   "/tmp/ramdisk//udopen",
                   {},
                   {"/tmp/ramdisk//udlocked not_regular_file", "/tmp/ramdisk//udopen chosen"}},
        LocateCase{"LinkOfAnotherUserRefused",
                   [](test::SceneDevice& d) {
                     Valid(d, "/data/planted");
                     d.AddLink("/tmp/ramdisk/udlink", "/data/planted", 1000);
                     Valid(d, "/tmp/udpkg");
                   },
                   "/tmp//udpkg",
                   {"Passing over /tmp/ramdisk//udlink: a symbolic link owned by uid 1000, not by root\n"},
                   {"/tmp/ramdisk//udlink untrusted_link", "/tmp//udpkg chosen"}},
        LocateCase{"LinkOfAnotherUserFurtherAlongRefused",
                   [](test::SceneDevice& d) {
                     Valid(d, "/data/planted");
                     d.AddLink("/data/hop", "planted", 1000);
                     d.AddLink("/tmp/ramdisk/udlink", "/data/hop");
                   },
                   "",
                   {"Passing over /tmp/ramdisk//udlink: the symbolic link /data/hop it leads to is owned by uid "
                    "1000, not by root\n"},
                   {"/tmp/ramdisk//udlink untrusted_link"}},
        LocateCase{"LinkOfRootFollowed",
                   [](test::SceneDevice& d) {
                     Valid(d, "/data/upload");
                     d.AddLink("/tmp/ramdisk/udlink", "../../data/upload");
                   },
                   "/tmp/ramdisk//udlink",
                   {},
                   {"/tmp/ramdisk//udlink chosen"}},
        LocateCase{"NoValidUpload",
                   [](test::SceneDevice& d) {
                     d.AddFile("/tmp/ramdisk/udbad", test::CorruptScenePackage());
                     d.AddFile("/tmp/udempty", "");
                   },
                   "",
                   {},
                   {"/tmp/ramdisk//udbad invalid_package", "/tmp//udempty invalid_package"}}),
    [](const ::testing::TestParamInfo<LocateCase>& info) { return std::string(info.param.name); });

// The target of a followed link stays: only the upload entry is removed.
TEST_F(StagesTest, AFollowedLinkIsRemovedAndItsTargetKept) {
  Valid(device, "/data/upload");
  device.AddLink("/tmp/ramdisk/udlink", "/data/upload");
  EXPECT_EQ(Run(), 1);
  EXPECT_FALSE(device.Exists("/tmp/ramdisk/udlink"));
  EXPECT_TRUE(device.Exists("/data/upload"));
}

// An inner file that cannot be put in place stops the run before the
// validator: the files put in place before it stay, the later ones and the
// upload are as they were, the closing commands still run, and the run
// counts as having reached its end.
TEST_F(StagesTest, AFailedExtractionSkipsTheValidatorAndKeepsTheUpload) {
  Valid(device, "/tmp/ramdisk/ud1");
  device.AddFile("/usr/lib/libsqlite3.so.0.8.6", "old library", 0, 0755);
  device.Fail("commit", "/usr/lib/libsqlite3.so.0.8.6", EIO);

  EXPECT_EQ(Run(), 1);
  const std::string why = "Couldn't write extraction file /usr/lib/libsqlite3.so.0.8.6: error: Input/output error";
  EXPECT_TRUE(device.Logged(LOG_DEBUG, "Unable to extract files: " + why + "\n"));
  EXPECT_TRUE(device.Logged(LOG_ERR, "Upgrade stopped at extraction, the validator is not run: " + why + "\n"));
  ExpectInstalled("/tmp/treemend", 2, 0700);
  EXPECT_EQ(device.Find("/usr/lib/libsqlite3.so.0.8.6")->content, "old library");
  EXPECT_FALSE(device.Exists("/tmp/filesystem.db"));
  EXPECT_TRUE(device.Exists("/tmp/ramdisk/ud1"));
  EXPECT_TRUE(device.EventsStartingWith("run /tmp/treemend").empty());
  EXPECT_EQ(device.EventsStartingWith("run systemctl").size(), 2u);
  EXPECT_FALSE(record.upgraded);
  EXPECT_EQ(record.stage, DriverStage::kComplete);
}

// A device too full for the inner files: the write fails with ENOSPC, and
// what could not be written takes no room.
TEST_F(StagesTest, AFullDeviceFailsTheExtractionAndLosesNoRoom) {
  Valid(device, "/tmp/ramdisk/ud1");
  // Unmeasured, the room is taken as enough; it holds the validator but not
  // the library after it.
  device.Fail("freespace", "/", EIO);
  device.freeSpace = static_cast<uint32_t>(test::ScenePayloads()[2].size() + 100);

  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(device.Logged(LOG_ERR,
                            "Upgrade stopped at extraction, the validator is not run: Couldn't write extraction file "
                            "/usr/lib/libsqlite3.so.0.8.6: error: No space left on device\n"));
  EXPECT_EQ(device.freeSpace, 100u);
  EXPECT_FALSE(device.Exists("/usr/lib/libsqlite3.so.0.8.6"));
}

// A validator that fails leaves the start marker and the status in the
// record; the closing commands run and the run reaches its end.
TEST_F(StagesTest, AFailedValidatorKeepsTheStartMarker) {
  Valid(device, "/tmp/ramdisk/ud1");
  device.commandStatus["/tmp/treemend /tmp/filesystem.db"] = 3 << 8;

  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(device.Logged(LOG_ERR, "Filesystem validator failed with status 3\n"));
  EXPECT_TRUE(device.EventsStartingWith("run rm /etc/upgrade_started").empty());
  EXPECT_EQ(device.EventsStartingWith("run systemctl").size(), 2u);
  EXPECT_FALSE(record.upgraded);
  EXPECT_EQ(record.validatorStatus, 3);
  EXPECT_FALSE(device.Logged(LOG_DEBUG, "Successfully upgraded firmware\n"));
}

// A stop signal during a stage's command ends the run after that command:
// nothing of the later stages is done.
struct StopCase {
  const char* name;
  const char* during;
  const char* lastCommand;  // of the stages, before the finish
};

class StopDuringStagesTest : public StagesTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringStagesTest, NothingLaterIsStarted) {
  const StopCase& c = GetParam();
  Valid(device, "/tmp/ramdisk/ud1");
  device.signalDuring = c.during;
  device.signalNumber = SIGTERM;

  EXPECT_EQ(Run(), 0);
  const auto last = std::find(device.commands.begin(), device.commands.end(), std::string(c.lastCommand));
  ASSERT_NE(last, device.commands.end());
  EXPECT_EQ(*(last + 1), "journalctl --flush") << "the finish follows at once";
  EXPECT_TRUE(device.Logged(LOG_ERR, "Upgrade interrupted by signal 15\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StopDuringStagesTest,
    ::testing::Values(StopCase{"FirstLibraryLink", "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so",
                               "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so"},
                      StopCase{"Validator", "/tmp/treemend /tmp/filesystem.db", "/tmp/treemend /tmp/filesystem.db"},
                      StopCase{"Preset", "systemctl preset-all", "systemctl preset-all"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::upgrader
