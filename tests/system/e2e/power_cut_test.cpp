// Power cuts during the repair: treemend is killed with SIGKILL right after
// each of its changes to the device in turn, in the middle of large files
// and at arbitrary moments; then the device is inspected (every listed file
// whole, old or new; every link that existed still there; at most one
// batch of temporary files waiting for their renames) and the validator is run again on
// the device as the kill left it, which must converge to the target.
//
// Leftover temporaries (".<name>.treemend-XXXXXX" beside the file being
// written) never stand in for a listed file and never stop the repair; the
// next run, which repairs that file again, removes them, so repeated cuts
// cannot fill the file system.
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenes/sample_trees.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/test_files.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr uint64_t kRootSize = 96ull << 20;
constexpr char kLargeFile[] = "/usr/share/demo/firmware/bulk.bin";
constexpr char kLog[] = "/run/sandbox/power-cut.log";

// One change treemend made in the census run, numbered as power-cut counts.
struct Change {
  long index = 0;
  std::string call;
  std::string path;
};

struct Scene {
  SampleTrees trees;
  Tree before;
  Tree after;
  std::string database;
  std::string package;
  std::vector<Change> changes;      // every change of a complete repair, in order
  std::vector<std::string> writes;  // the file of each write, in order (write n at n - 1)
  std::string why;                  // why the scene could not be made
};

void ParseCensus(const std::string& log, Scene& scene) {
  for (const std::string& line : Lines(log)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "change") {
      Change change;
      long writesSoFar = 0;
      in >> change.index >> writesSoFar >> change.call;
      std::getline(in >> std::ws, change.path);
      scene.changes.push_back(change);
    } else if (kind == "write") {
      long index = 0;
      std::string path;
      in >> index;
      std::getline(in >> std::ws, path);
      scene.writes.push_back(path);
    }
  }
}

// The numbers of the writes into temporaries of file (".<name>.treemend-XXXXXX").
std::vector<long> WritesInto(const Scene& scene, const std::string& file) {
  const std::string temporaryPrefix = "." + file.substr(file.rfind('/') + 1) + ".";
  std::vector<long> numbers;
  for (size_t i = 0; i < scene.writes.size(); ++i) {
    const std::string& path = scene.writes[i];
    if (path.compare(path.rfind('/') + 1, temporaryPrefix.size(), temporaryPrefix) == 0) {
      numbers.push_back(static_cast<long>(i + 1));
    }
  }
  return numbers;
}

std::string PowerCutLog(const SandboxResult& result) {
  std::string log;
  (void)ReadWholeFile(result.outDir + "/box/power-cut.log", log);
  return log;
}

// The device before a repair: the scene's device tree, and
// treemend with the package's database in /tmp.
void StageDevice(DeviceSandbox& sandbox, const Scene& scene) {
  StageTree(sandbox, scene.trees.device);
  StageHost(sandbox, kTreemend, BuiltBinary("treemend"));
  sandbox.PutHostFile(kDatabase, scene.database, 0644);
  StageHost(sandbox, kPowerCutTool, POWER_CUT_TOOL);
}

std::vector<std::string> TracedTreemend(const std::string& killOption, long count) {
  std::vector<std::string> argv = {kPowerCutTool, "--log", kLog, "--watch", "treemend"};
  if (!killOption.empty()) {
    argv.insert(argv.end(), {killOption, std::to_string(count)});
  }
  argv.insert(argv.end(), {"--", kTreemend, kDatabase});
  return argv;
}

bool MakeScene(const std::string& dir, bool withLargeFile, std::string& why) {
  SampleTrees trees;
  if (!MakeSampleTrees(dir, trees)) {
    why = "cannot write the sample trees";
    return false;
  }
  // One large file that changes, to be cut in the middle of.
  if (withLargeFile && (!WriteWholeFile(trees.device + kLargeFile, Filler("bulk-old", 8 << 20, kFaultMix)) ||
                        !WriteWholeFile(trees.target + kLargeFile, Filler("bulk-new", 9 << 20, kFaultMix)))) {
    why = "cannot write the large file";
    return false;
  }
  if (!BuildTreePackage(trees.target, dir, dir + "/package", why) ||
      !ExtractDatabase(dir + "/package", dir + "/filesystem.db", why)) {
    return false;
  }
  // The census: one complete repair, traced but not killed.
  Scene census;
  census.trees = trees;
  census.database = dir + "/filesystem.db";
  DeviceSandbox sandbox;
  StageDevice(sandbox, census);
  RunOptions options;
  options.rootSizeBytes = kRootSize;
  SandboxResult result = sandbox.Run(TracedTreemend("", 0), options);
  const std::string log = PowerCutLog(result);
  if (result.exitStatus != 0 || log.find("exit 0") == std::string::npos) {
    why = "the census repair failed (status " + std::to_string(result.exitStatus) + "):\n" + result.stdoutText + log;
    return false;
  }
  return WriteWholeFile(dir + "/census.log", log) &&
         WriteWholeFile(dir + "/trees", trees.device + "\n" + trees.target + "\n");
}

Scene MadeScene(bool withLargeFile) {
  Scene made;
  auto make = [withLargeFile](const std::string& dir, std::string& why) { return MakeScene(dir, withLargeFile, why); };
  const std::string dir = Prepared(kWorkDir, withLargeFile ? "power-cut-large" : "power-cut", make, made.why);
  if (dir.empty()) {
    return made;
  }
  std::string trees;
  (void)ReadWholeFile(dir + "/trees", trees);
  std::istringstream lines(trees);
  std::getline(lines, made.trees.device);
  std::getline(lines, made.trees.target);
  made.database = dir + "/filesystem.db";
  made.package = dir + "/package";
  made.before = ReadTree(made.trees.device);
  made.after = ReadTree(made.trees.target);
  std::string census;
  if (!ReadWholeFile(dir + "/census.log", census)) {
    made.why = "no census in " + dir;
    return made;
  }
  ParseCensus(census, made);
  return made;
}

// The sample trees, and with withLargeFile one large file more. The sweep
// over every change runs without it (the large file's changes are a create,
// a rename and a chmod like any other file's); the cuts inside a file, at
// arbitrary moments and under the driver run with it.
const Scene& TheScene(bool withLargeFile) {
  if (withLargeFile) {
    static const Scene large = MadeScene(true);
    return large;
  }
  static const Scene plain = MadeScene(false);
  return plain;
}

class PowerCutTest : public ::testing::Test {
 protected:
  explicit PowerCutTest(bool withLargeFile) : scene_(TheScene(withLargeFile)) {}

  void SetUp() override {
    ASSERT_EQ(Fixture().why, "");
    ASSERT_GT(Fixture().changes.size(), 40u) << "the census saw too few changes to cut between";
  }
  const Scene& Fixture() const { return scene_; }

  static RunOptions Options(const std::string& afterScript) {
    RunOptions options;
    options.rootSizeBytes = kRootSize;
    options.afterScript = afterScript;
    return options;
  }

  std::string Observe(bool withCheck) const {
    return ObserveScript(ListedPaths(Fixture().before, Fixture().after),
                         ListedFolders(Fixture().before, Fixture().after), withCheck ? kDatabase : "");
  }

  // A repair killed as killOption says: the device must be sound. Returns
  // the run, whose changes are the device as the kill left it (they live in
  // sandbox's folder).
  SandboxResult CutAndInspect(DeviceSandbox& sandbox, const std::string& killOption, long count,
                              const std::string& where) {
    StageDevice(sandbox, Fixture());
    SandboxResult cut = sandbox.Run(TracedTreemend(killOption, count), Options(Observe(false)));
    const std::string log = PowerCutLog(cut);
    EXPECT_EQ(cut.exitStatus, 128 + 9) << where << ": treemend was not killed\n" << log.substr(0, 2000);
    EXPECT_NE(log.find("killed "), std::string::npos) << where;
    ExpectSound(cut, where);
    return cut;
  }

  void ExpectSound(const SandboxResult& cut, const std::string& where) const {
    const Observation seen = ParseObservation(cut.afterOutput);
    EXPECT_EQ(Text(TornEntries(Fixture().before, Fixture().after, seen)), "") << where;
    EXPECT_EQ(Text(StrayDotFiles(Fixture().after, seen)), "") << where;
    // At most one batch of files (256) waits for its renames at a time.
    EXPECT_LE(seen.dotFiles.size(), 256u) << where << ":\n" << Text(seen.dotFiles);
  }

  // The validator again on the device the cut left: it converges.
  void Converge(const SandboxResult& cut, const std::string& where) {
    DeviceSandbox sandbox;
    sandbox.PutChanges(cut);
    StageHost(sandbox, kTreemend, BuiltBinary("treemend"));
    sandbox.PutHostFile(kDatabase, Fixture().database, 0644);
    SandboxResult again = sandbox.Run({kTreemend, kDatabase}, Options(Observe(true)));
    const Observation seen = ParseObservation(again.afterOutput);
    EXPECT_EQ(again.exitStatus, 0) << where << ":\n" << again.stdoutText << Text(Trail(again, "treemend"));
    EXPECT_TRUE(Logged(again, "treemend", kInfo, "Updated system")) << where;
    EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << where << ": " << seen.verdict << "\n" << Text(seen.mismatches);
    // The temporaries a cut left are gone, and the repair leaves none of its own.
    EXPECT_EQ(Text(seen.dotFiles), "") << where;
  }

 private:
  const Scene& scene_;
};

// ---- after each change in turn ----

constexpr int kSlices = 6;

class KillAfterEachChange : public PowerCutTest, public ::testing::WithParamInterface<int> {
 protected:
  KillAfterEachChange() : PowerCutTest(false) {}
};

TEST_P(KillAfterEachChange, LeavesWholeFilesAndConverges) {
  int cuts = 0;
  for (const Change& change : Fixture().changes) {
    if (change.index % kSlices != GetParam() || change.path.rfind("/tmp/", 0) == 0) {
      continue;  // another slice, or the database's own file
    }
    const std::string where =
        "killed after change " + std::to_string(change.index) + " (" + change.call + " " + change.path + ")";
    SCOPED_TRACE(where);
    DeviceSandbox sandbox;
    SandboxResult cut = CutAndInspect(sandbox, "--kill-after-change", change.index, where);
    Converge(cut, where);
    ++cuts;
  }
  EXPECT_GT(cuts, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, KillAfterEachChange, ::testing::Range(0, kSlices),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "EveryChangeNumbered" + std::to_string(info.param) + "Mod" + std::to_string(kSlices);
                         });

// ---- inside files being written ----

struct InsideCase {
  const char* name;
  const char* file;  // the file whose temporary is being written
  enum { kFirst, kRandom, kLast } where;
};

const InsideCase kInsideCases[] = {
    {"LargeFileFirstWrite", kLargeFile, InsideCase::kFirst},
    {"LargeFileRandomWrite", kLargeFile, InsideCase::kRandom},
    {"LargeFileLastWrite", kLargeFile, InsideCase::kLast},
    {"NewModuleRandomWrite", "/lib/modules/6.1.0-demo/kernel/drivers/net/wlan.ko", InsideCase::kRandom},
    {"ChangedModuleLastWrite", "/lib/modules/6.1.0-demo/kernel/drivers/misc/sensor.ko", InsideCase::kLast},
    {"SmallProgramOnlyWrite", kRunningProgram, InsideCase::kFirst},
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class KillInsideFile : public PowerCutTest, public ::testing::WithParamInterface<InsideCase> {
 protected:
  KillInsideFile() : PowerCutTest(true) {}
};

TEST_P(KillInsideFile, KeepsTheOldFileWholeAndConverges) {
  const InsideCase& c = GetParam();
  const std::string file = c.file;
  const std::vector<long> writes = WritesInto(Fixture(), file);
  ASSERT_FALSE(writes.empty()) << "the census saw no write into a temporary of " << file;
  if (c.where == InsideCase::kRandom) {
    ASSERT_GE(writes.size(), 3u) << file << " is written in too few pieces to cut in between";
  }
  // A fixed seed: the same moment on every run, still not one picked by hand.
  std::mt19937 random(20240611u + static_cast<unsigned>(writes.size()));
  const size_t pick = c.where == InsideCase::kFirst  ? 0
                      : c.where == InsideCase::kLast ? writes.size() - 1
                                                     : 1 + random() % (writes.size() - 2);
  const std::string where =
      "killed after write " + std::to_string(pick + 1) + " of " + std::to_string(writes.size()) + " into " + file;
  DeviceSandbox sandbox;
  SandboxResult cut = CutAndInspect(sandbox, "--kill-after-write", writes[pick], where);
  const Observation seen = ParseObservation(cut.afterOutput);
  // The file itself is still the old one, or missing when it is new.
  auto old = Fixture().before.find(file);
  auto now = seen.entries.find(file);
  ASSERT_NE(now, seen.entries.end());
  EXPECT_EQ(Describe(now->second), old == Fixture().before.end() ? "missing" : Describe(old->second)) << where;
  // The partly written temporary is left, beside any whole ones of its batch.
  EXPECT_GE(seen.dotFiles.size(), 1u) << where << ": the partly written temporary should be left";
  Converge(cut, where);
}

INSTANTIATE_TEST_SUITE_P(Writes, KillInsideFile, ::testing::ValuesIn(kInsideCases),
                         [](const ::testing::TestParamInfo<InsideCase>& info) { return info.param.name; });

// ---- at arbitrary moments ----

// A plain SIGKILL some milliseconds after the start, wherever the repair is
// then (it may even have finished): the device must be sound either way.
class KillAtAMoment : public PowerCutTest, public ::testing::WithParamInterface<int> {
 protected:
  KillAtAMoment() : PowerCutTest(true) {}
};

TEST_P(KillAtAMoment, LeavesASoundDeviceThatConverges) {
  std::mt19937 random(static_cast<std::mt19937::result_type>(7919u * static_cast<unsigned>(GetParam() + 1)));
  const int ms = 60 + static_cast<int>(random() % 900);
  const std::string where = "killed " + std::to_string(ms) + " ms after the start";
  DeviceSandbox sandbox;
  StageDevice(sandbox, Fixture());
  RunOptions options = Options(Observe(false));
  options.killAfterMs = ms;
  SandboxResult cut = sandbox.Run({kTreemend, kDatabase}, options);
  EXPECT_TRUE(cut.exitStatus == 128 + 9 || cut.exitStatus == 0) << where << ": status " << cut.exitStatus;
  ExpectSound(cut, where);
  Converge(cut, where);
}

INSTANTIATE_TEST_SUITE_P(Moments, KillAtAMoment, ::testing::Range(0, 4));

// ---- under the driver ----

struct DriverCase {
  const char* name;
  enum { kFirstChange, kInsideLargeFile, kLastChange } where;
};

const DriverCase kDriverCases[] = {
    {"AfterTheFirstChange", DriverCase::kFirstChange},
    {"InsideTheLargeFile", DriverCase::kInsideLargeFile},
    {"AfterTheLastChange", DriverCase::kLastChange},
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class KillUnderDriver : public PowerCutTest, public ::testing::WithParamInterface<DriverCase> {
 protected:
  KillUnderDriver() : PowerCutTest(true) {}

  void StageUpgrade(DeviceSandbox& sandbox) {
    StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
    HideDeviceSqliteLibrary(sandbox);
    sandbox.PutHostFile(kUpload, Fixture().package, 0644);
  }
};

TEST_P(KillUnderDriver, KeepsTheMarkerAndTheNextUpgradeCompletes) {
  // Changes of treemend as the census numbered them; the driver's run makes
  // the same ones (the database's own open comes first there too).
  std::string killOption = "--kill-after-change";
  long count = 0;
  switch (GetParam().where) {
    case DriverCase::kFirstChange:
      for (const Change& change : Fixture().changes) {
        if (count == 0 && change.path.rfind("/tmp/", 0) != 0) {
          count = change.index;
        }
      }
      break;
    case DriverCase::kLastChange:
      count = Fixture().changes.back().index;
      break;
    case DriverCase::kInsideLargeFile:
      killOption = "--kill-after-write";
      if (const std::vector<long> writes = WritesInto(Fixture(), kLargeFile); !writes.empty()) {
        count = writes[writes.size() / 2];
      }
      break;
  }
  ASSERT_GT(count, 0);
  const std::string where = std::string(GetParam().name) + " (" + killOption + " " + std::to_string(count) + ")";

  DeviceSandbox sandbox;
  StageTree(sandbox, Fixture().trees.device);
  StageUpgrade(sandbox);
  StageHost(sandbox, kPowerCutTool, POWER_CUT_TOOL);
  RunOptions options = Options(Observe(false));
  SandboxResult cut = sandbox.Run({kPowerCutTool, "--log", kLog, "--watch", "treemend", killOption,
                                   std::to_string(count), "--", kFwpilot, "/tmp/wdfeed"},
                                  options);
  const std::string log = PowerCutLog(cut);
  EXPECT_NE(log.find("killed "), std::string::npos) << where << "\n" << log.substr(0, 2000);
  EXPECT_EQ(cut.exitStatus, 1) << where;
  EXPECT_TRUE(Logged(cut, "fwpilot", kErr, "Filesystem validator failed with status 137"))
      << Text(Trail(cut, "fwpilot"));
  EXPECT_FALSE(Logged(cut, "fwpilot", kDebug, "Successfully upgraded firmware"));
  const DeviceChange* marker = cut.FindChange(kMarker);
  ASSERT_NE(marker, nullptr) << where << ": the marker is gone after a cut repair";
  EXPECT_EQ(marker->kind, 'f');
  EXPECT_FALSE(cut.feederRunning);
  ExpectSound(cut, where);

  // The next upgrade, from a fresh upload, completes and removes the marker.
  DeviceSandbox next;
  next.PutChanges(cut);
  StageUpgrade(next);
  SandboxResult again = next.Run({kFwpilot, "/tmp/wdfeed"}, Options(Observe(true)));
  const Observation seen = ParseObservation(again.afterOutput);
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_TRUE(Logged(again, "treemend", kInfo, "Updated system")) << Text(Trail(again, "treemend"));
  EXPECT_TRUE(Logged(again, "fwpilot", kDebug, "Successfully upgraded firmware"));
  EXPECT_EQ(again.FindChange(kMarker), nullptr) << where << ": the marker stayed after a complete upgrade";
  EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << where << ": " << seen.verdict << "\n" << Text(seen.mismatches);
  // The temporaries the cut left are gone with the files they were for.
  EXPECT_EQ(Text(seen.dotFiles), "") << where;
}

INSTANTIATE_TEST_SUITE_P(Driver, KillUnderDriver, ::testing::ValuesIn(kDriverCases),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv::test::fault
