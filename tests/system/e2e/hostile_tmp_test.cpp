// A hostile /tmp: anyone may plant entries there before an upgrade. Links
// planted at the driver's fixed extraction paths are replaced themselves,
// never written through; files and folders of another user there are
// replaced or make a clean failure; hostile "ud" names are purged as entries
// of /tmp/ and nothing else is removed, whatever the working directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/sample_trees.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr char kNobody[] = "65534";

SandboxResult UpgradeSmallDevice(DeviceSandbox& sandbox, RunOptions options) {
  const SmallScene& scene = TheSmallScene();
  StageTree(sandbox, scene.device);
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutHostFile(kUpload, scene.package, 0644);
  options.afterScript +=
      ObserveScript(ListedPaths(scene.before, scene.after), ListedFolders(scene.before, scene.after), kDatabase) +
      "for f in /tmp/treemend /tmp/filesystem.db; do\n"
      "  if [ -L $f ]; then echo \"X $f link\"; elif [ -f $f ]; then\n"
      "    echo \"X $f file $(stat -c %u $f) $(sha1sum < $f | cut -c1-40)\"\n"
      "  else echo \"X $f other\"; fi\n"
      "done\n";
  return sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
}

// What the extraction left at path: "link", "file <uid> <sha1>" or "other".
std::string Extracted(const SandboxResult& result, const std::string& path) {
  const std::string key = "X " + path + " ";
  const size_t at = result.afterOutput.find(key);
  if (at == std::string::npos) {
    return "not described";
  }
  return result.afterOutput.substr(at + key.size(), result.afterOutput.find('\n', at) - at - key.size());
}

void ExpectCompleted(const SandboxResult& result) {
  const Observation seen = ParseObservation(result.afterOutput);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system"))
      << Text(Trail(result, "treemend")) << Text(Trail(result, "fwpilot"));
  EXPECT_EQ(result.FindChange(kMarker), nullptr);
  EXPECT_EQ(seen.verdict.rfind("MATCH ", 0), 0u) << seen.verdict << "\n" << Text(seen.mismatches);
  std::string treemend;
  std::string database;
  ASSERT_TRUE(ReadFile(BuiltBinary("treemend"), treemend));
  ASSERT_TRUE(ReadFile(TheSmallScene().database, database));
  EXPECT_EQ(Extracted(result, kTreemend), "file 0 " + Sha1Hex(treemend));
  EXPECT_EQ(Extracted(result, kDatabase), "file 0 " + Sha1Hex(database));
}

// ---- links planted at the extraction paths ----

struct Victim {
  const char* path;     // what a planted link points at
  const char* content;  // staged content; nullptr: the path does not exist
};

struct PlantCase {
  const char* name;
  Victim validator;  // the target of a link at /tmp/treemend
  Victim database;   // the target of a link at /tmp/filesystem.db
};

const PlantCase kPlantCases[] = {
    {"LinksToStagedFiles",
     {"/etc/passwd-copy", "root:x:0:0:root:/root:/bin/sh\n"},
     {"/usr/bin/fw-victim", "#!/bin/sh\necho victim\n"}},
    {"DanglingLinks", {"/etc/planted-through-link", nullptr}, {"/usr/bin/planted-through-link", nullptr}},
    // Files of the device's own image (the lower layer), not staged.
    {"LinksToSystemFiles", {"/usr/bin/env", nullptr}, {"/etc/hostname", nullptr}},
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedLinks : public ::testing::TestWithParam<PlantCase> {
 protected:
  void SetUp() override { ASSERT_EQ(TheSmallScene().why, ""); }
};

TEST_P(PlantedLinks, AreReplacedAndTheirTargetsStayUntouched) {
  const PlantCase& c = GetParam();
  DeviceSandbox sandbox;
  for (const Victim* victim : {&c.validator, &c.database}) {
    if (victim->content != nullptr) {
      sandbox.PutFile(victim->path, victim->content, 0644);
    }
  }
  sandbox.PutSymlink(kTreemend, c.validator.path);
  sandbox.PutSymlink(kDatabase, c.database.path);
  const SandboxResult result = UpgradeSmallDevice(sandbox, RunOptions{});
  ExpectCompleted(result);
  for (const Victim* victim : {&c.validator, &c.database}) {
    const DeviceChange* change = result.FindChange(victim->path);
    if (victim->content == nullptr) {
      EXPECT_EQ(change, nullptr) << victim->path << " was written through the planted link";
      continue;
    }
    ASSERT_NE(change, nullptr);
    std::string content;
    EXPECT_TRUE(ReadFile(result.ChangedCopy(victim->path), content));
    EXPECT_EQ(content, victim->content) << victim->path << " was written through the planted link";
    EXPECT_EQ(change->mode, 0644u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tmp, PlantedLinks, ::testing::ValuesIn(kPlantCases),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

// ---- entries of another user at the extraction paths ----

TEST(HostileTmp, FilesOfAnotherUserAreReplaced) {
  ASSERT_EQ(TheSmallScene().why, "");
  DeviceSandbox sandbox;
  RunOptions options;
  options.beforeScript = std::string("echo planted > /tmp/treemend && chmod 0777 /tmp/treemend\n") +
                         "mkfifo -m 0666 /tmp/filesystem.db\n" + "chown " + kNobody + ":" + kNobody +
                         " /tmp/treemend /tmp/filesystem.db\n";
  ExpectCompleted(UpgradeSmallDevice(sandbox, options));
}

TEST(HostileTmp, AFolderOfAnotherUserStopsTheExtractionCleanly) {
  const SmallScene& scene = TheSmallScene();
  ASSERT_EQ(scene.why, "");
  DeviceSandbox sandbox;
  RunOptions options;
  options.beforeScript = std::string("mkdir -m 0777 /tmp/treemend && echo x > /tmp/treemend/inside\n") + "chown -R " +
                         kNobody + " /tmp/treemend\n";
  const SandboxResult result = UpgradeSmallDevice(sandbox, options);
  EXPECT_EQ(result.exitStatus, 1);
  const std::string why = "Couldn't write extraction file /tmp/treemend: error: Is a directory";
  EXPECT_TRUE(Logged(result, "fwpilot", kDebug, "Unable to extract files: " + why)) << Text(Trail(result, "fwpilot"));
  EXPECT_TRUE(Logged(result, "fwpilot", kErr, kExtractionStopped + why)) << Text(Trail(result, "fwpilot"));
  EXPECT_TRUE(Trail(result, "treemend").empty());
  EXPECT_NE(result.FindChange(kMarker), nullptr);
  EXPECT_TRUE(HasTmpEntry(result, "/tmp/treemend/inside"));
  EXPECT_TRUE(HasTmpEntry(result, kUpload)) << "the package stays after a failed extraction";
  EXPECT_EQ(result.FindChange(kSqliteCopy), nullptr);
  // No temporary was left beside the folder.
  for (const std::string& entry : result.tmpEntries) {
    EXPECT_EQ(entry.rfind("/tmp/.treemend.", 0), std::string::npos) << entry;
  }
}

// ---- hostile "ud" names and the purge ----

struct Name {
  std::string name;  // entry of /tmp/
  char kind;         // 'f' file, 'd' folder with content, 'l' link to the victim folder, 'e' link to a victim file
};

// Outside the purge's window (ud1700000*, ud1699999*, ud1700001* at the run's
// time), all to be removed as entries of /tmp/ and nothing more.
const std::vector<Name> kPurged = {
    {"udx etc", 'f'},
    {"ud\tusr", 'f'},
    {"ud\nbin", 'f'},
    {"ud\nvictim.conf", 'f'},
    {"ud'quote", 'f'},
    {"ud\"double", 'f'},
    {"ud\\back", 'f'},
    {"ud*", 'f'},
    {"ud?", 'f'},
    {"ud[ab]", 'f'},
    {"ud -rf", 'f'},
    {"ud--no-preserve-root", 'f'},
    {"ud -- sbin", 'f'},
    {"ud$(touch pwned)", 'f'},
    {"ud`touch pwned`", 'f'},
    {"ud;rm -rf lib", 'f'},
    {"udx victim.conf", 'f'},
    {"ud folder", 'd'},
    {"udlink", 'l'},
    {"udfilelink", 'e'},
    {"ud1699998123", 'f'},
    {"ud1700002000", 'f'},
    {"udother", 'f'},
};

// Inside the window, or not "ud" names at all: kept.
const std::vector<Name> kKept = {
    {"ud1700000123 etc", 'f'},
    {"ud1699999\nbin", 'f'},
    {"ud1700001[x]", 'f'},
    {"xud1", 'f'},
    {"Ud1", 'f'},
    {"u", 'f'},
    {"-ud", 'f'},
    {" ud", 'f'},
    {"etc", 'f'},
    {"victim-link", 'l'},
};

constexpr char kVictimFolder[] = "/var/lib/victim";
constexpr char kVictimFile[] = "/var/lib/victim/victim.conf";

class HostileNames : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileNames, ArePurgedAsEntriesOfTmpAndNothingElseGoes) {
  DeviceSandbox sandbox;
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutFile(kVictimFile, "victim=1\n");
  sandbox.PutFile(std::string(kVictimFolder) + "/etc", "victim's etc\n");
  for (const std::vector<Name>* names : {&kPurged, &kKept}) {
    for (const Name& entry : *names) {
      const std::string path = "/tmp/" + entry.name;
      switch (entry.kind) {
        case 'f':
          sandbox.PutFile(path, "planted\n");
          break;
        case 'd':
          sandbox.PutFile(path + "/inside", "planted\n");
          sandbox.PutSymlink(path + "/to-victim", kVictimFolder);
          break;
        case 'l':
          sandbox.PutSymlink(path, kVictimFolder);
          break;
        case 'e':
          sandbox.PutSymlink(path, kVictimFile);
          break;
      }
    }
  }
  RunOptions options;
  options.fakeTime = kUploadTime;
  options.workingDirectory = GetParam();
  options.beforeScript = std::string("chown ") + kNobody + " /tmp/udother\n";
  const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(Logged(result, "fwpilot", kErr, "Unable to locate upgrade file"));
  for (const Name& entry : kPurged) {
    EXPECT_FALSE(HasTmpEntry(result, "/tmp/" + entry.name)) << "not purged: /tmp/" << entry.name;
  }
  for (const Name& entry : kKept) {
    EXPECT_TRUE(HasTmpEntry(result, "/tmp/" + entry.name)) << "purged: /tmp/" << entry.name;
  }
  // Nothing of the device was removed, nothing was run from a name.
  for (const DeviceChange& change : result.changes) {
    EXPECT_NE(change.kind, 'w') << change.path << " was removed";
    EXPECT_EQ(change.path.find("pwned"), std::string::npos) << change.path;
  }
  for (const char* kept : {kVictimFile, "/var/lib/victim/etc"}) {
    const DeviceChange* change = result.FindChange(kept);
    EXPECT_TRUE(change != nullptr && change->kind == 'f') << kept << " is gone";
  }
  EXPECT_EQ(UnstagedChanges(result, {kFwpilot, kVictimFolder}),
            (std::vector<std::string>{"d /etc", "d /var/lib/fwpilot", "f " + std::string(kMarker),
                                      "f /var/lib/fwpilot/last-run.json"}));
}

INSTANTIATE_TEST_SUITE_P(Purge, HostileNames, ::testing::Values("/", kVictimFolder),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "/" ? "FromTheRoot" : "FromTheVictimFolder";
                         });

}  // namespace
}  // namespace norv::test::fault
