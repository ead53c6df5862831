// A full disk: the whole upgrade through fwpilot on a root file system whose
// size puts the free space one page below, or exactly at, what treemend's
// space rule asks for (the growth plus the largest old copy that stands
// beside its replacement, worked out here from the trees, not by the
// validator's code). Below, the update is refused
// before anything of the target is written; at the boundary it completes.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenes/sample_trees.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kDriverRequirement = 26214400;  // fwpilot cleans up below this
// A new file so large that the update no longer fits where the driver's
// own 25 MiB are free.
constexpr char kLargeNewFile[] = "/usr/share/demo/firmware/recovery.img";

uint64_t RoundUp(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

uint64_t HostFileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Scene {
  std::string device;
  std::string target;
  std::string package;
  Tree before;
  Tree after;
  uint64_t required = 0;  // what the space rule weighs: growth + largest old copy
  std::string why;
};

bool MakeScene(const std::string& dir, std::string& why) {
  SampleTrees trees;
  if (!MakeSampleTrees(dir, trees) ||
      !WriteWholeFile(trees.target + kLargeNewFile, Filler("recovery", 28 << 20, kFaultMix)) ||
      !WriteWholeFile(dir + "/trees", trees.device + "\n" + trees.target + "\n")) {
    why = "cannot write the trees";
    return false;
  }
  return BuildTreePackage(trees.target, dir, dir + "/package", why);
}

// The growth of every file to be written, plus the largest old copy among
// them: missing files count whole and have no old copy, changed ones count
// by what they grow and keep their old bytes until their rename.
uint64_t SpaceWeighed(const Tree& before, const Tree& after) {
  uint64_t growth = 0;
  uint64_t largestOld = 0;
  for (const auto& [path, wanted] : after) {
    if (wanted.kind != 'f') {
      continue;
    }
    auto now = before.find(path);
    const bool present = now != before.end() && now->second.kind == 'f';
    if (present && now->second.sha1 == wanted.sha1) {
      continue;
    }
    growth += !present ? wanted.size : wanted.size > now->second.size ? wanted.size - now->second.size : 0;
    largestOld = std::max(largestOld, present ? now->second.size : 0);
  }
  return growth + largestOld;
}

const Scene& TheScene() {
  static const Scene scene = [] {
    Scene made;
    const std::string dir = Prepared(kWorkDir, "disk-full", MakeScene, made.why);
    std::string trees;
    if (dir.empty() || !ReadWholeFile(dir + "/trees", trees)) {
      return made;
    }
    made.device = trees.substr(0, trees.find('\n'));
    made.target = trees.substr(trees.find('\n') + 1);
    made.target.pop_back();
    made.package = dir + "/package";
    made.before = ReadTree(made.device);
    made.after = ReadTree(made.target);
    made.required = SpaceWeighed(made.before, made.after);
    return made;
  }();
  return scene;
}

struct Refusal {
  unsigned long long freeBytes = 0;
  unsigned long long required = 0;
};

class DiskFullTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(TheScene().why, ""); }

  SandboxResult Upgrade(uint64_t rootSize) {
    const Scene& scene = TheScene();
    DeviceSandbox sandbox;
    StageTree(sandbox, scene.device);
    StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutHostFile(kUpload, scene.package, 0644);
    RunOptions options;
    options.rootSizeBytes = rootSize;
    std::vector<std::string> paths = ListedPaths(scene.before, scene.after);
    for (const auto& [path, entry] : scene.after) {
      struct stat st {};
      if (entry.kind == 'd' && scene.before.count(path) == 0 && ::stat(path.c_str(), &st) != 0) {
        paths.push_back(path);  // new folders (this machine's own aside) must not appear either
      }
    }
    options.afterScript = ObserveScript(paths, ListedFolders(scene.before, scene.after), kDatabase);
    SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
    // Read while the sandbox's copies are still there.
    record_ = RunRecordMembers(result);
    return result;
  }

  static bool ReadRefusal(const SandboxResult& result, Refusal& refusal) {
    for (const SyslogLine& line : result.syslog) {
      Refusal parsed;
      if (line.tag == "treemend" && line.priority == kErr &&
          std::sscanf(line.message.c_str(), "Space Free: %llu  Space Required: %llu", &parsed.freeBytes,
                      &parsed.required) == 2) {
        refusal = parsed;
        return true;
      }
    }
    return false;
  }

  // Refused before anything changed: every listed path as it was, no new
  // folder, no temporary, the marker kept.
  void ExpectRefused(const SandboxResult& result) {
    const Scene& scene = TheScene();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(Logged(result, "fwpilot", kDebug, "Running cleanup to allow for upgrade"));
    EXPECT_TRUE(Logged(result, "treemend", kErr, "Not enough free space to update file system"))
        << Text(Trail(result, "treemend"));
    EXPECT_FALSE(Logged(result, "treemend", kInfo, "Beginning filesystem update"));
    EXPECT_TRUE(Logged(result, "fwpilot", kErr, "Filesystem validator failed with status 1"))
        << Text(Trail(result, "fwpilot"));
    EXPECT_NE(result.FindChange(kMarker), nullptr);
    // The record gives the validator's reason and, in its result, the numbers.
    std::map<std::string, std::string> record = record_;
    EXPECT_EQ(record["error"], "\"Not enough free space to update file system\"");
    EXPECT_EQ(record["error_code"], "\"no-space\"");
    Refusal refusal;
    if (ReadRefusal(result, refusal)) {
      EXPECT_NE(record["validator"].find("\"space\":{\"allowed\":false,\"free\":" + std::to_string(refusal.freeBytes) +
                                         ",\"required\":" + std::to_string(refusal.required) + "}"),
                std::string::npos)
          << record["validator"];
    }
    const Observation seen = ParseObservation(result.afterOutput);
    for (const auto& [path, entry] : seen.entries) {
      auto old = scene.before.find(path);
      const std::string was = old == scene.before.end() ? "missing" : Describe(old->second);
      EXPECT_EQ(Describe(entry), was) << path << " changed although the update was refused";
    }
    EXPECT_TRUE(seen.dotFiles.empty()) << Text(seen.dotFiles);
  }

  std::map<std::string, std::string> record_;  // of the last Upgrade
};

// Parameter: the free space at treemend's check, in pages above the least
// that the rule allows (0: exactly enough, -1: one page short).
TEST_P(DiskFullTest, RefusesBelowTheSpaceRuleAndCompletesAtIt) {
  const Scene& scene = TheScene();
  const uint64_t need = scene.required;  // the least free space with required <= free
  // A first run on a root that surely is too small (but leaves the driver
  // its 25 MiB) shows how much the staged device and the extraction take.
  uint64_t staged = RoundUp(HostFileSize(BuiltBinary("fwpilot"))) + RoundUp(HostFileSize(DeviceSqliteLibrary()));
  for (const auto& [path, entry] : scene.before) {
    staged += entry.kind == 'f' ? RoundUp(entry.size) : 0;
  }
  ASSERT_GT(need, kDriverRequirement + 2 * kPage) << "the update would fit where the driver's 25 MiB are free";
  const uint64_t probeRoot = RoundUp(staged + (kDriverRequirement + need) / 2);
  const SandboxResult probe = Upgrade(probeRoot);
  ExpectRefused(probe);
  Refusal refusal;
  ASSERT_TRUE(ReadRefusal(probe, refusal)) << Text(Trail(probe, "treemend"));
  // The refusal reports what the rule asks for, R + L.
  EXPECT_EQ(refusal.required, need) << "the validator weighs the update differently";
  ASSERT_LT(refusal.freeBytes, need);

  const uint64_t used = probeRoot - refusal.freeBytes;
  const uint64_t freeBytes = RoundUp(need) + static_cast<uint64_t>(GetParam() * static_cast<int64_t>(kPage));
  const SandboxResult result = Upgrade(used + freeBytes);
  if (freeBytes < need) {
    ExpectRefused(result);
    Refusal tight;
    ASSERT_TRUE(ReadRefusal(result, tight));
    EXPECT_EQ(tight.freeBytes, freeBytes);
    EXPECT_EQ(tight.required, need);
    EXPECT_GT(tight.required, tight.freeBytes);
  } else {
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system")) << Text(Trail(result, "treemend"));
    EXPECT_TRUE(Logged(result, "fwpilot", kDebug, "Successfully upgraded firmware"));
    EXPECT_EQ(result.FindChange(kMarker), nullptr);
    const Observation seen = ParseObservation(result.afterOutput);
    EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << seen.verdict << "\n" << Text(seen.mismatches);
    EXPECT_TRUE(seen.dotFiles.empty()) << Text(seen.dotFiles);
  }
}

INSTANTIATE_TEST_SUITE_P(Root, DiskFullTest, ::testing::Values(-1, 0), [](const ::testing::TestParamInfo<int>& info) {
  return info.param < 0 ? std::string("OnePageShort") : std::string("JustLargeEnough");
});

}  // namespace
}  // namespace norv::test::fault
