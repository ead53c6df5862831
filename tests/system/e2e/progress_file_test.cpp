// The progress file while a real repair of a few thousand files runs: a
// reader polling /run/fwpilot/progress.json sees fwpilot's stages in order,
// the validator's stages in order beneath them, counts that never fall and
// never pass their totals, and no file once the run is over.
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/json_members.h"
#include "tests/support/sandbox_expect.h"
#include "tests/system/e2e/fault_support.h"

namespace norv::test::fault {
namespace {

constexpr int kBulkFiles = 3000;
constexpr char kPolls[] = "/run/sandbox/rec/progress-polls";

struct BulkScene {
  std::string device;
  std::string package;
  std::string why;
};

// The small trees, the target with kBulkFiles more files.
bool MakeBulkScene(const std::string& dir, std::string& why) {
  std::string device;
  std::string target;
  if (!WriteSmallTrees(dir, device, target)) {
    why = "cannot write the small trees in " + dir;
    return false;
  }
  const std::string bulk = target + "/opt/faultdemo/bulk";
  std::error_code error;
  std::filesystem::create_directories(bulk, error);
  for (int i = 0; i < kBulkFiles; ++i) {
    if (!WriteWholeFile(bulk + "/file" + std::to_string(i), Filler("bulk" + std::to_string(i), 700, kFaultMix))) {
      why = "cannot write " + bulk;
      return false;
    }
  }
  return BuildTreePackage(target, dir, dir + "/package", why);
}

const BulkScene& TheBulkScene() {
  static const BulkScene scene = [] {
    BulkScene made;
    const std::string dir = Prepared(kWorkDir, "bulk-progress", MakeBulkScene, made.why);
    if (!dir.empty()) {
      made.device = dir + "/small-device";
      made.package = dir + "/package";
    }
    return made;
  }();
  return scene;
}

// Each poll as "STAGE VALIDATOR-STAGE ENTRIES TOTAL BYTES TOTAL" ("-" for
// no validator figures), read by python3's json module, which refuses a
// document that is not whole.
const char kSummary[] =
    "import json, sys\n"
    "for line in open(sys.argv[1], encoding='utf-8'):\n"
    "    d = json.loads(line)\n"
    "    v = d['validator']\n"
    "    print(d['stage'], '-' if v is None else '%s %d %d %d %d' % (v['stage'], v['entries_done'],\n"
    "          v['entries_total'], v['bytes_done'], v['bytes_total']))\n";

// Where in order a name stands (names.size() when it is none of them).
size_t Place(const std::vector<std::string>& names, const std::string& name) {
  size_t place = 0;
  while (place < names.size() && names[place] != name) {
    ++place;
  }
  return place;
}

TEST(ProgressFileTest, AReaderSeesTheStagesInOrderAndCountsThatOnlyGrow) {
  const BulkScene& scene = TheBulkScene();
  ASSERT_EQ(scene.why, "");
  DeviceSandbox sandbox;
  StageTree(sandbox, scene.device);
  StageHost(sandbox, kFwpilot, BuiltBinary("fwpilot"));
  sandbox.PutHostFile(kUpload, scene.package, 0644);
  RunOptions options;
  // A reader polling every 10 ms until told to stop (60 s at most).
  options.beforeScript = std::string("(i=0; while [ $i -lt 6000 ] && [ ! -e /run/sandbox/rec/poll-stop ]; do\n") +
                         "   cat /run/fwpilot/progress.json >> " + kPolls + " 2>/dev/null\n" +
                         "   sleep 0.01; i=$((i + 1)); done\n" +
                         " : > /run/sandbox/rec/poll-done) </dev/null >/dev/null 2>&1 &\n";
  options.afterScript =
      "[ -e /run/fwpilot/progress.json ] && echo progress-left\n"
      ": > /run/sandbox/rec/poll-stop\n"
      "i=0; until [ -e /run/sandbox/rec/poll-done ] || [ $i -ge 500 ]; do sleep 0.01; i=$((i + 1)); done\n";
  const SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  ASSERT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(Logged(result, "treemend", kInfo, "Updated system")) << Text(Trail(result, "treemend"));
  EXPECT_EQ(result.afterOutput.find("progress-left"), std::string::npos);

  const std::string polls = result.outDir + "/box/rec/progress-polls";
  const std::string summary = result.outDir + "/polls-summary.txt";
  ASSERT_EQ(RunHostProgram({"/usr/bin/python3", "-c", kSummary, polls}, summary), 0) << FileContent(summary);
  const std::vector<std::string> lines = Lines(FileContent(summary));
  ASSERT_FALSE(lines.empty());

  const std::vector<std::string> driverStages = {"preparation", "space",   "locate",  "unpack",
                                                 "validator",   "closing", "complete"};
  const std::vector<std::string> validatorStages = {"database", "validation", "space", "repair", "finished"};
  size_t driverAt = 0;
  size_t validatorAt = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t entriesTotal = 0;
  bool sawRepairFigures = false;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string stage;
    std::string vstage;
    in >> stage >> vstage;
    const size_t at = Place(driverStages, stage);
    ASSERT_LT(at, driverStages.size()) << line;
    EXPECT_GE(at, driverAt) << "stage went back: " << line;
    driverAt = at;
    if (vstage == "-") {
      continue;
    }
    EXPECT_EQ(stage, "validator") << line;
    const size_t vat = Place(validatorStages, vstage);
    ASSERT_LT(vat, validatorStages.size()) << line;
    EXPECT_GE(vat, validatorAt) << "validator stage went back: " << line;
    validatorAt = vat;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    ASSERT_TRUE(in >> done >> total >> bytesDone >> bytesTotal) << line;
    EXPECT_GE(done, entries) << line;
    EXPECT_GE(bytesDone, bytes) << line;
    EXPECT_LE(done, total) << line;
    EXPECT_LE(bytesDone, bytesTotal) << line;
    entries = done;
    bytes = bytesDone;
    entriesTotal = total;
    sawRepairFigures = sawRepairFigures || vstage == "repair" || vstage == "finished";
  }
  EXPECT_TRUE(sawRepairFigures) << FileContent(summary);
  EXPECT_GE(entriesTotal, static_cast<uint64_t>(kBulkFiles));
  EXPECT_GE(driverAt, Place(driverStages, "validator"));
}

}  // namespace
}  // namespace norv::test::fault
