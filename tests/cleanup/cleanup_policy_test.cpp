/*
 * Tests the static file list and the rules by which CleanupIMX6ULL decides whether to clean and
 * when to stop. ScriptedCleanup replaces the free space measurement by a prepared list of values,
 * so a test chooses at which point there is enough space, and the files are real ones in a scratch
 * folder. The expected stages are read from the printed lines, and the counts noted at each
 * measurement show when the files went. One last test runs the real measurement.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/cleanup_imx6ull.h"
#include "cleanup/static_files.h"
#include "tests/support/scratch_test.h"

namespace norv::upgrader::cleanup {
namespace {

using norv::test::MakeFolder;
using norv::test::WriteFile;

using Script = std::vector<std::optional<uint32_t>>;  // nullopt: the measurement fails
using Lines = std::vector<std::string>;

// Measures from a script instead of the root file system, and notes how many
// of the static files were still there at each measurement.
class ScriptedCleanup : public CleanupIMX6ULL {
 public:
  // The base class deletes below root and the counting below looks there too, so both get the same
  // folder.
  ScriptedCleanup(uint32_t required, const std::string& root, Script script)
      : CleanupIMX6ULL(required, root), root_(root), script_(std::move(script)) {}

  // One entry per measurement, so its size is also the index of the next script entry.
  std::vector<size_t> staticFilesAtMeasurement;

 protected:
  bool MeasureFreeSpace(uint32_t& freeBytes) override {
    size_t present = 0;
    // The listed paths start with a slash and are appended to root_ as they are. lstat counts
    // whatever stands at the path, a folder included.
    for (const std::string& path : StaticFileList()) {
      struct stat st {};
      present += ::lstat((root_ + path).c_str(), &st) == 0 ? 1 : 0;
    }
    // Taken before the push, so the first measurement uses script_[0].
    const size_t call = staticFilesAtMeasurement.size();
    staticFilesAtMeasurement.push_back(present);
    // Past the end of the script a measurement fails too, but it has already been noted, so a
    // surplus one shows up in the count.
    if (call >= script_.size() || !script_[call]) {
      return false;
    }
    freeBytes = *script_[call];
    return true;
  }

 private:
  std::string root_;
  Script script_;
};

// What is printed when no stage frees enough: the four stage lines, with no closing line about
// space.
const Lines kAllStages = {
    "Clearing unused static files",
    "Clearing unused kernel modules",
    "Clearing logs files",
    "Clearing extra files",
};

class CleanupPolicy : public test::ScratchTest {
 protected:
  // A device tree under device/: every listed file, plus a neighbour in each
  // folder that must survive. Returns the tree's root.
  std::string MakeDevice(const std::string& device) {
    MakeFolder(Path(device));
    // Parents stand before their children, so each folder is made inside one that exists.
    for (const char* folder : {"tmp", "web", "web/config", "web/status", "usr", "usr/etc", "usr/sbin"}) {
      MakeFolder(Path(device + "/" + folder));
    }
    for (const std::string& path : StaticFileList()) {
      WriteFile(Path(device + path), "static");
    }
    for (const char* keep : kKeep) {
      WriteFile(Path(device + "/" + keep), "keep");
    }
    return Path(device);
  }

  static bool Exists(const std::string& root, const std::string& path) {
    struct stat st {};
    return ::lstat((root + path).c_str(), &st) == 0;
  }

  // Close relatives of listed files, such as iptables beside ip6tables and zebra.conf beside
  // zebra.conf.sample, so that removing by folder or by a shortened name would be noticed.
  static constexpr const char* kKeep[] = {"tmp/treemend", "web/config/index.html", "web/status/system.html",
                                          "usr/etc/zebra.conf", "usr/sbin/iptables"};
};

// The 27 entries are 2 under /tmp, 13 and 3 web pages (the sixteen), and 9 at the tail. The order
// is checked as well as the content.
TEST(StaticFileList, HoldsTheFixedEntriesAroundSixteenWebPages) {
  const std::vector<std::string>& files = StaticFileList();
  ASSERT_EQ(files.size(), 27u);
  EXPECT_EQ(files[0], "/tmp/filesystem.db");
  EXPECT_EQ(files[1], "/tmp/treecheck");
  for (size_t i = 2; i < 15; ++i) {
    // rfind with position 0 can match at the start only, which makes this a test for the prefix.
    EXPECT_EQ(files[i].rfind("/web/config/", 0), 0u) << files[i];
  }
  for (size_t i = 15; i < 18; ++i) {
    EXPECT_EQ(files[i].rfind("/web/status/", 0), 0u) << files[i];
  }
  const Lines tail = {
      "/usr/etc/bgpd.conf.sample", "/usr/etc/bgpd.conf.sample2", "/usr/etc/ospfd.conf.sample",
      "/usr/etc/ripd.conf.sample", "/usr/etc/zebra.conf.sample", "/usr/sbin/ip6tables",
      "/usr/sbin/ip6tables-multi", "/usr/sbin/ip6tables-save",   "/usr/sbin/ip6tables-restore",
  };
  EXPECT_EQ(Lines(files.begin() + 18, files.end()), tail);
  // A repeated path would still satisfy the size and prefix checks above, so the entries are
  // compared in pairs.
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      EXPECT_NE(files[i], files[j]);
    }
  }
}

TEST_F(CleanupPolicy, RequireCleanupComparesWithTheRequirement) {
  // The requirement is met at equality: 26214400 against 26214400 needs no cleanup, one byte less
  // does. The row with 4294967295 would fail if the values were compared as signed 32-bit numbers.
  static const struct {
    uint32_t required = 0;
    std::optional<uint32_t> measured;
    bool result = false;
    bool needed = false;  // when result is true
  } cases[] = {
      {26214400, 26214400, true, false},  // equality is enough
      {26214400, 26214399, true, true},
      {26214400, 4294967295u, true, false},
      {26214400, 0, true, true},
      {0, 0, true, false},
      {26214400, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // Starting from both flag values tells a flag that was written from one that happened to be
    // right already.
    for (bool initial : {false, true}) {
      ScriptedCleanup cleanup(c.required, root_, {c.measured});
      bool needed = initial;
      EXPECT_EQ(cleanup.RequireCleanup(needed), c.result);
      EXPECT_EQ(needed, c.result ? c.needed : initial) << "untouched on failure";
      // Each object measures once, so after a failure FreeSpace still has its initial 0.
      EXPECT_EQ(cleanup.FreeSpace(), c.measured.value_or(0));
      EXPECT_EQ(cleanup.FreeSpaceRequired(), c.required);
      EXPECT_EQ(cleanup.EnoughFreeSpace(), cleanup.FreeSpace() >= c.required);
    }
  }
}

TEST_F(CleanupPolicy, PerformCleanupStopsAtTheFirstPointWithEnoughSpace) {
  // The first script entry is the measurement before stage 1 and each later one follows a stage,
  // so a run through all four stages uses five. In "enough after stage 2" the values 10 and 10
  // fall short of 50, and the third, 50, ends the run.
  static const struct {
    const char* name;
    uint32_t required;
    Script script;
    Lines lines;
    bool met;  // false: the caller's flag is left as it was
  } cases[] = {
      {"enough at the start",
       26214400,
       {26214400},
       {"Enough space existed without needing to clear files", "FreeSpace: 26214400", "Required: 26214400"},
       true},
      {"enough after stage 1",
       26214400,
       {26214399, 30000000},
       {"Clearing unused static files", "Enough space created after clearing static files", "FreeSpace: 30000000",
        "Required: 26214400"},
       true},
      {"enough after stage 2",
       50,
       {10, 10, 50},
       {"Clearing unused static files", "Clearing unused kernel modules",
        "Enough space created after clearing kernel modules", "FreeSpace: 50", "Required: 50"},
       true},
      {"enough after stage 3",
       50,
       {10, 10, 10, 51},
       {"Clearing unused static files", "Clearing unused kernel modules", "Clearing logs files",
        "Enough space created after clearing old logs", "FreeSpace: 51", "Required: 50"},
       true},
      {"enough after stage 4",
       50,
       {10, 10, 10, 10, 4294967295u},
       {"Clearing unused static files", "Clearing unused kernel modules", "Clearing logs files", "Clearing extra files",
        "Enough space created after clearing extra files", "FreeSpace: 4294967295", "Required: 50"},
       true},
      {"never enough", 50, {49, 49, 49, 49, 49}, kAllStages, false},
      {"never measured", 50, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kAllStages, false},
      // A failed measurement keeps the last good value in force.
      {"failure after a good value",
       50,
       {10, std::nullopt, 60},
       {"Clearing unused static files", "Clearing unused kernel modules",
        "Enough space created after clearing kernel modules", "FreeSpace: 60", "Required: 50"},
       true},
      {"requirement 0, never measured",
       0,
       {std::nullopt},
       {"Enough space existed without needing to clear files", "FreeSpace: 0", "Required: 0"},
       true},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (bool initial : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (initial ? ", flag true" : ", flag false"));
      // Stage 1 deletes the files, so each run gets a device folder of its own.
      const std::string device = MakeDevice("device" + std::to_string(run++));
      ScriptedCleanup cleanup(c.required, device, c.script);
      bool met = initial;
      testing::internal::CaptureStdout();
      const bool result = cleanup.PerformCleanup(met);
      const Lines lines = test::Lines(testing::internal::GetCapturedStdout());

      // True in the rows that never reach the requirement as well: the result does not tell
      // whether there is enough space, the flag does.
      EXPECT_TRUE(result);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(met, c.met ? true : initial);

      // Files go only in stage 1, all of them before it measures again.
      const bool stage1Ran = cleanup.staticFilesAtMeasurement.size() > 1;
      // An assertion that ends the test, because the next line reads element 0. More than one
      // entry means that a stage ran, as the second measurement comes after stage 1.
      ASSERT_FALSE(cleanup.staticFilesAtMeasurement.empty());
      EXPECT_EQ(cleanup.staticFilesAtMeasurement[0], 27u);
      for (size_t i = 1; i < cleanup.staticFilesAtMeasurement.size(); ++i) {
        EXPECT_EQ(cleanup.staticFilesAtMeasurement[i], 0u) << "measurement " << i;
      }
      // Scripts are exactly as long as the run should be. Stopping early gives a smaller count,
      // and measuring once more gives a larger one.
      EXPECT_EQ(cleanup.staticFilesAtMeasurement.size(), std::min<size_t>(c.script.size(), 5));
      for (const std::string& path : StaticFileList()) {
        EXPECT_EQ(Exists(device, path), !stage1Ran) << path;
      }
      for (const char* keep : kKeep) {
        EXPECT_TRUE(Exists(device, std::string("/") + keep)) << keep;
      }
    }
  }
}

TEST_F(CleanupPolicy, ALastGoodMeasurementBeforePerformCleanupCounts) {
  // The script runs on across calls: RequireCleanup takes the 60, and the measurement in
  // PerformCleanup fails. The 60 stays in force and covers the required 50, so no stage starts.
  ScriptedCleanup cleanup(50, root_, {60, std::nullopt});
  bool needed = true;
  ASSERT_TRUE(cleanup.RequireCleanup(needed));
  EXPECT_FALSE(needed);
  bool met = false;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cleanup.PerformCleanup(met));
  EXPECT_EQ(test::Lines(testing::internal::GetCapturedStdout()),
            (Lines{"Enough space existed without needing to clear files", "FreeSpace: 60", "Required: 50"}));
  EXPECT_TRUE(met);
}

TEST_F(CleanupPolicy, MissingOrUnremovableFilesDoNotStopTheList) {
  // Nothing exists except a folder where a listed file would be.
  MakeFolder(Path("tmp"));
  // Unlinking a folder fails, so this listed path stays. The file made below is the last entry of
  // the list, and its removal shows that the loop went on past this failure and the missing files.
  MakeFolder(Path("tmp/treecheck"));
  MakeFolder(Path("usr"));
  MakeFolder(Path("usr/sbin"));
  WriteFile(Path("usr/sbin/ip6tables-restore"), "last of the list");
  // Five zeros keep the space below 50 at every point, so all four stages run.
  ScriptedCleanup cleanup(50, root_, {0, 0, 0, 0, 0});
  bool met = false;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cleanup.PerformCleanup(met));
  EXPECT_EQ(test::Lines(testing::internal::GetCapturedStdout()), kAllStages);
  EXPECT_FALSE(met);
  EXPECT_TRUE(Exists(root_, "/tmp/treecheck"));
  EXPECT_FALSE(Exists(root_, "/usr/sbin/ip6tables-restore"));
}

// The production measurement reads the root file system; reading is harmless.
TEST(CleanupMeasurement, MeasuresTheRootFileSystem) {
  // The requirement plays no part here; the test asks just whether the measurement succeeds.
  CleanupIMX6ULL cleanup(0);
  EXPECT_TRUE(cleanup.CalculateFreespace());
}

}  // namespace
}  // namespace norv::upgrader::cleanup
