// Delta packages through the whole upgrade: a package built with
// `fwpack build --base` against the small device tree brings a device at that
// base exactly to the target, its changed files patched from the device's
// own; a device where one file the delta carries no content for differs,
// or one it carries a binary delta for, is left as it was, with the start
// marker kept, and a full package then repairs it; a delta built against
// its own tree carries no content and changes nothing.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox_expect.h"
#include "tests/support/sqlite_query.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

// A file both trees hold alike, so the delta stores it without content.
constexpr char kUnchangedFile[] = "/opt/faultdemo/etc/common.conf";
constexpr char kDamaged[] = "shared=0\n";
// A file both trees hold with other content, which the delta carries as a
// binary delta against the device's.
constexpr char kPatchedFile[] = "/opt/faultdemo/data/blob.bin";

struct DeltaScene {
  std::string device;
  std::string target;
  std::string delta;      // the target against the device tree's package
  std::string full;       // the target, every file with content
  std::string selfDelta;  // the target against its own full package
  Tree before;
  Tree after;
  std::string why;
};

bool MakeDeltaScene(const std::string& dir, std::string& why) {
  std::string device;
  std::string target;
  if (!WriteSmallTrees(dir, device, target)) {
    why = "cannot write the small trees in " + dir;
    return false;
  }
  // The base is given as a package for the delta and as its database for
  // the self-delta.
  return BuildTreePackage(device, dir, dir + "/base-package", why) &&
         BuildTreePackage(target, dir, dir + "/delta", why, {"--base", dir + "/base-package"}) &&
         BuildTreePackage(target, dir, dir + "/full", why) && ExtractDatabase(dir + "/full", dir + "/full.db", why) &&
         BuildTreePackage(target, dir, dir + "/self-delta", why, {"--base", dir + "/full.db"}) &&
         ExtractDatabase(dir + "/delta", dir + "/delta.db", why) &&
         ExtractDatabase(dir + "/self-delta", dir + "/self-delta.db", why);
}

const DeltaScene& TheDeltaScene() {
  static const DeltaScene scene = [] {
    DeltaScene made;
    const std::string dir = Prepared(kWorkDir, "delta-package", MakeDeltaScene, made.why);
    if (dir.empty()) {
      return made;
    }
    made.device = dir + "/small-device";
    made.target = dir + "/small-target";
    made.delta = dir + "/delta";
    made.full = dir + "/full";
    made.selfDelta = dir + "/self-delta";
    made.before = ReadTree(made.device);
    made.after = ReadTree(made.target);
    return made;
  }();
  return scene;
}

// An entry as the observation shows it, with the bits for files and folders.
std::string Shown(const Entry& entry) {
  return Describe(entry) + (entry.kind == 'f' || entry.kind == 'd' ? " mode " + std::to_string(entry.mode) : "");
}

class DeltaPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TheDeltaScene().why, ""); }

  // Stages the device tree (with the given files replaced) and the package,
  // runs fwpilot and observes every path of both trees.
  static SandboxResult Upgrade(DeviceSandbox& sandbox, const std::string& tree, const std::string& package) {
    const DeltaScene& scene = TheDeltaScene();
    StageTree(sandbox, tree);
    return Run(sandbox, package, scene.before, scene.after);
  }

  static SandboxResult Run(DeviceSandbox& sandbox, const std::string& package, const Tree& before, const Tree& after) {
    StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
    sandbox.PutHostFile(kUpload, package, 0644);
    RunOptions options;
    options.afterScript = ObserveScript(ListedPaths(before, after), ListedFolders(before, after), kDatabase);
    return sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  }

  // The device holds exactly the target: the independent check agrees and
  // every path is as the target tree has it.
  static void ExpectTarget(const SandboxResult& result) {
    const DeltaScene& scene = TheDeltaScene();
    EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system")) << Text(Trail(result, "treemend"));
    EXPECT_TRUE(Logged(result, "fwpilot", kDebug, "Successfully upgraded firmware")) << Text(Trail(result, "fwpilot"));
    EXPECT_EQ(result.FindChange(kMarker), nullptr);
    const Observation seen = ParseObservation(result.afterOutput);
    EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << seen.verdict << "\n" << Text(seen.mismatches);
    for (const auto& [path, wanted] : scene.after) {
      auto found = seen.entries.find(path);
      if (wanted.kind != 'd' && found != seen.entries.end()) {
        EXPECT_EQ(Shown(found->second), Shown(wanted)) << path;
      }
    }
    EXPECT_TRUE(seen.dotFiles.empty()) << Text(seen.dotFiles);
  }
};

TEST_F(DeltaPackageTest, CarriesContentOnlyForTheFilesThatDiffer) {
  const DeltaScene& scene = TheDeltaScene();
  const std::string deltaDb = scene.delta + ".db";
  uint64_t differing = 0;
  for (const auto& [path, wanted] : scene.after) {
    auto old = scene.before.find(path);
    const bool same = old != scene.before.end() && old->second.kind == 'f' && old->second.sha1 == wanted.sha1;
    differing += wanted.kind == 'f' && !same ? 1 : 0;
  }
  EXPECT_EQ(QueryInteger(deltaDb, "SELECT count(*) FROM files WHERE length(file) > 0;"),
            static_cast<int64_t>(differing));
  EXPECT_EQ(QueryInteger(deltaDb, std::string("SELECT length(file) FROM files WHERE path = '") + kUnchangedFile + "';"),
            0);
  EXPECT_EQ(QueryInteger(deltaDb, "SELECT count(*) FROM delta_base WHERE length(sha256) = 64;"), 1);
  // The changed files that a delta against the device's file makes
  // smaller, each naming the base's file; such a database is of version 2.
  EXPECT_EQ(QueryText(deltaDb, std::string("SELECT method FROM content_deltas WHERE path = '") + kPatchedFile + "';"),
            "lzma2-patch");
  EXPECT_EQ(QueryInteger(deltaDb, "PRAGMA user_version;"), 2);
  const int64_t deltas = QueryInteger(deltaDb, "SELECT count(*) FROM content_deltas;");
  int64_t named = 0;
  for (const auto& [path, old] : scene.before) {
    if (old.kind == 'f') {
      named += QueryInteger(deltaDb, "SELECT count(*) FROM content_deltas WHERE path = '" + path +
                                         "' AND base_sha1 = '" + old.sha1 + "';");
    }
  }
  EXPECT_EQ(named, deltas) << "a delta names another file than the base's";
  // Against itself: no content at all.
  EXPECT_EQ(QueryInteger(scene.selfDelta + ".db", "SELECT count(*) FROM files WHERE length(file) > 0;"), 0);
  EXPECT_GT(QueryInteger(scene.selfDelta + ".db", "SELECT count(*) FROM files;"), 60);
}

TEST_F(DeltaPackageTest, BringsADeviceAtTheBaseExactlyToTheTarget) {
  DeviceSandbox sandbox;
  const SandboxResult result = Upgrade(sandbox, TheDeltaScene().device, TheDeltaScene().delta);
  ExpectTarget(result);
}

TEST_F(DeltaPackageTest, LeavesADeviceNotAtTheBaseUntouchedAndAFullPackageRepairsIt) {
  const DeltaScene& scene = TheDeltaScene();
  DeviceSandbox sandbox;
  StageTree(sandbox, scene.device);
  sandbox.PutFile(kUnchangedFile, kDamaged, 0644);
  const SandboxResult refused = Run(sandbox, scene.delta, scene.before, scene.after);

  const std::string line =
      std::string("Device is not at the base version of this package: 1 files differ, first ") + kUnchangedFile;
  EXPECT_TRUE(Logged(refused, "treemend", kErr, line)) << Text(Trail(refused, "treemend"));
  EXPECT_NE(refused.stdoutText.find(line + "\n"), std::string::npos) << refused.stdoutText;
  EXPECT_FALSE(Logged(refused, "treemend", kInfo, "Beginning filesystem update"));
  EXPECT_TRUE(Logged(refused, "fwpilot", kErr, "Filesystem validator failed with status 1"))
      << Text(Trail(refused, "fwpilot"));
  EXPECT_NE(refused.FindChange(kMarker), nullptr) << "the start marker was removed";
  // The record gives the validator's own reason beside fwpilot's.
  std::map<std::string, std::string> record = RunRecordMembers(refused);
  EXPECT_EQ(record["reason"], "\"Filesystem validator failed with status 1\"");
  EXPECT_EQ(record["error"], "\"" + line + "\"");
  EXPECT_EQ(record["error_code"], "\"not-at-base\"");

  // Every path of both trees as the damaged device had it, bits included.
  Tree damaged = scene.before;
  damaged[kUnchangedFile].sha1 = Sha1Hex(kDamaged);
  damaged[kUnchangedFile].size = sizeof kDamaged - 1;
  const Observation seen = ParseObservation(refused.afterOutput);
  ASSERT_EQ(seen.entries.size(), ListedPaths(scene.before, scene.after).size());
  for (const auto& [path, entry] : seen.entries) {
    auto old = damaged.find(path);
    EXPECT_EQ(Shown(entry), old == damaged.end() ? "missing" : Shown(old->second)) << path << " was changed";
  }
  EXPECT_TRUE(seen.dotFiles.empty()) << Text(seen.dotFiles);

  // The same device, marker and all, takes the full package.
  DeviceSandbox again;
  again.PutChanges(refused);
  const SandboxResult repaired = Run(again, scene.full, scene.before, scene.after);
  ExpectTarget(repaired);
}

// The file a binary delta applies to differs on the device, or a link to
// the base's content stands there: refused before any change.
TEST_F(DeltaPackageTest, LeavesADeviceWhosePatchedFileIsNotTheBasesUntouched) {
  const DeltaScene& scene = TheDeltaScene();
  const std::string moved = std::string(kPatchedFile) + ".moved";
  const struct {
    const char* name;
    std::function<void(DeviceSandbox& sandbox)> damage;
    char kind;  // what stands at the path afterwards
  } cases[] = {
      {"changed", [](DeviceSandbox& sandbox) { sandbox.PutFile(kPatchedFile, "not the base's\n", 0644); }, 'f'},
      {"a link to the base's content",
       [&](DeviceSandbox& sandbox) {
         sandbox.PutHostFile(moved, scene.device + kPatchedFile, 0644);
         sandbox.PutSymlink(kPatchedFile, "blob.bin.moved");
       },
       'l'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSandbox sandbox;
    StageTree(sandbox, scene.device);
    c.damage(sandbox);
    const SandboxResult refused = Run(sandbox, scene.delta, scene.before, scene.after);
    const std::string line =
        std::string("Device is not at the base version of this package: 1 files differ, first ") + kPatchedFile;
    EXPECT_TRUE(Logged(refused, "treemend", kErr, line)) << Text(Trail(refused, "treemend"));
    EXPECT_FALSE(Logged(refused, "treemend", kInfo, "Beginning filesystem update"));
    EXPECT_NE(refused.FindChange(kMarker), nullptr) << "the start marker was removed";
    // Nothing the package names changed: every path as staged.
    const Observation seen = ParseObservation(refused.afterOutput);
    for (const auto& [path, entry] : seen.entries) {
      if (path == kPatchedFile) {
        EXPECT_EQ(entry.kind, c.kind) << path;
        EXPECT_NE(entry.sha1, scene.after.at(path).sha1) << "patched";
        continue;
      }
      auto old = scene.before.find(path);
      EXPECT_EQ(Shown(entry), old == scene.before.end() ? "missing" : Shown(old->second)) << path << " was changed";
    }
    EXPECT_TRUE(seen.dotFiles.empty()) << Text(seen.dotFiles);
  }
}

TEST_F(DeltaPackageTest, AgainstItsOwnTreeChangesNothing) {
  const DeltaScene& scene = TheDeltaScene();
  DeviceSandbox sandbox;
  const SandboxResult result = Upgrade(sandbox, scene.target, scene.selfDelta);
  ExpectTarget(result);
  const int64_t rows = QueryInteger(scene.selfDelta + ".db",
                                    "SELECT (SELECT count(*) FROM dirs) + (SELECT count(*) FROM files) + "
                                    "(SELECT count(*) FROM links);");
  EXPECT_TRUE(Logged(result, "treemend", kDebug,
                     "Checked " + std::to_string(rows) + " files, 0 required updates. Extra space required was 0"))
      << Text(Trail(result, "treemend"));
}

}  // namespace
}  // namespace norv::test::fault
