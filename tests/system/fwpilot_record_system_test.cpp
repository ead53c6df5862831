// fwpilot on the device: the record it leaves of each run.
#include "tests/support/json_members.h"
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// The run record /var/lib/fwpilot/last-run.json, read with python3's json
// module on the host.

constexpr char kRecord[] = "/var/lib/fwpilot/last-run.json";
const char kRecordTime[] = "\"2023-11-14T22:15:23Z\"";  // kNow
// What the validator writes to the result file it is given: counts and the
// entries it could not repair.
const char kValidatorResult[] =
    "{\"counts\": {\"files\": 12, \"repaired\": 3, \"unrepaired\": 1},\n"
    " \"unrepaired\": [{\"path\": \"/usr/share/doc\", \"kind\": \"missing\"}]}\n";
const char kValidatorResultCompact[] =
    "{\"counts\":{\"files\":12,\"repaired\":3,\"unrepaired\":1},"
    "\"unrepaired\":[{\"kind\":\"missing\",\"path\":\"/usr/share/doc\"}]}";

// The record's members, once the schema of docs/last-run.md held for it.
// The free bytes depend on the sandbox's file system: "space" reads
// "short" or "enough" beside the 25 MiB required.
std::map<std::string, std::string> RunRecord(const SandboxResult& result) {
  const std::string record = result.ChangedCopy(kRecord);
  EXPECT_EQ(SchemaProblems("last-run.md", record, result.outDir + "/record-schema.txt"), "");
  std::map<std::string, std::string> members = JsonMembers(record, result.outDir + "/record-members.txt");
  std::string& space = members["space"];
  const std::string required = ",\"required\":26214400}";
  if (space.rfind("{\"free\":", 0) == 0 && space.size() > required.size() &&
      space.compare(space.size() - required.size(), required.size(), required) == 0) {
    const std::string free = space.substr(8, space.size() - 8 - required.size());
    space = std::stoull(free) < 26214400u ? "short" : "enough";
  }
  return members;
}

// A candidate of /tmp/ramdisk/ as python3 writes it back.
std::string CandidateMember(const std::string& name, const std::string& size, const char* code, const char* reason) {
  const auto text = [](const char* value) {
    return value == nullptr ? std::string("null") : "\"" + std::string(value) + "\"";
  };
  return "{\"chosen\":" + std::string(code == nullptr ? "true" : "false") + ",\"code\":" + text(code) +
         ",\"folder\":\"/tmp/ramdisk/\",\"name\":\"" + name + "\",\"reason\":" + text(reason) + ",\"size\":" + size +
         "}";
}

// The members every record has, for a run at kNow ending with exitStatus.
// A run that chose a package lists it as its only candidate unless told
// otherwise; one past the space stage measured enough room.
std::map<std::string, std::string> RecordWith(int exitStatus, std::map<std::string, std::string> members) {
  members.emplace("format", "3");
  const auto package = members.find("package");
  if (package != members.end() && package->second != "null") {
    const std::string size = package->second.substr(package->second.rfind(':') + 1);
    members.emplace("candidates",
                    "[" + CandidateMember("ud1700000123", size.substr(0, size.size() - 1), nullptr, nullptr) + "]");
  }
  members.emplace("candidates", "[]");
  members.emplace("candidates_omitted", "0");
  members.emplace("space", "enough");
  members.emplace("error", "null");
  members.emplace("error_code", "null");
  // A device without keys: what reached the unpack is unchecked.
  const auto stage = members.find("stage");
  const bool unpacked = stage != members.end() && stage->second != "\"space\"" && stage->second != "\"locate\"";
  members.emplace("signature", unpacked ? "\"unsigned\"" : "null");
  members.emplace("version_record", "null");
  members.emplace("version", std::string("\"") + kProductVersion + "\"");
  members.emplace("start", kRecordTime);
  members.emplace("end", kRecordTime);
  members.emplace("exit_status", std::to_string(exitStatus));
  return members;
}

std::string PackageMember(const std::string& hostPackage) {
  return "{\"folder\":\"/tmp/ramdisk/\",\"name\":\"ud1700000123\",\"size\":" +
         std::to_string(std::filesystem::file_size(hostPackage)) + "}";
}

class RunRecordTest : public FwpilotSystemTest {
 protected:
  std::string StageRecordedPackage(const std::string& database) {
    std::string package = MakePackage(database);
    sandbox_.PutHostFile(kPackage, package, 0644);
    return package;
  }
};

// A complete run: the record says so, with the package, the validator's
// status and its own document; the validator was given a private folder
// for it, which is gone afterwards.
TEST_F(RunRecordTest, CompleteRunRecordsThePackageAndTheValidatorsResult) {
  const std::string package = StageRecordedPackage(
      std::string("status=0 main await-feeder note-result-file write-result\n") + kValidatorResult);
  SandboxResult result = RunFwpilot();
  ASSERT_EQ(result.exitStatus, 1);

  EXPECT_EQ(RunRecord(result), RecordWith(1, {{"package", PackageMember(package)},
                                              {"stage", "\"complete\""},
                                              {"upgraded", "true"},
                                              {"reason", "null"},
                                              {"validator_status", "0"},
                                              {"validator", kValidatorResultCompact}}));
  const DeviceChange* record = result.FindChange(kRecord);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, 'f');
  EXPECT_EQ(record->mode, 0644u);
  const DeviceChange* folder = result.FindChange("/var/lib/fwpilot");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->mode, 0755u);

  // "PATH MODE UID" as the validator saw them.
  const std::vector<std::string> noted = Lines(HostFile(result.outDir + "/box/rec/validator-result-file"));
  ASSERT_EQ(noted.size(), 1u);
  const std::string prefix = "/tmp/ramdisk/.result.fwpilot-";
  const std::string suffix = "/result.json 700 0";
  EXPECT_EQ(noted[0].rfind(prefix, 0), 0u) << noted[0];
  ASSERT_GT(noted[0].size(), prefix.size() + suffix.size()) << noted[0];
  EXPECT_EQ(noted[0].substr(noted[0].size() - suffix.size()), suffix) << noted[0];
  const std::string privateFolder = noted[0].substr(0, noted[0].find("/result.json"));
  EXPECT_FALSE(InTmp(result, privateFolder)) << privateFolder << " was left";
  // The variable went through the environment; the command text is as before.
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
}

// Each way a run can fall short: the stage it reached, the reason as logged,
// and the validator's part when it ran.
struct RecordCase {
  const char* name;
  uint64_t rootSizeBytes;
  enum { kNone, kValid, kCorrupt, kBlockedValidator } package;
  std::string database;  // of the package, when it has one
  int exitStatus;
  std::map<std::string, std::string> members;  // beyond those of RecordWith, without "package"
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RunRecordStopTest : public RunRecordTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RunRecordStopTest, RecordsTheStageAndTheReason) {
  const RecordCase& c = GetParam();
  std::string package;
  std::map<std::string, std::string> expected = c.members;
  if (c.package == RecordCase::kValid || c.package == RecordCase::kBlockedValidator) {
    package = StageRecordedPackage(c.database);
  } else if (c.package == RecordCase::kCorrupt) {
    StageCorruptPackage(kPackage);
    const std::string size = std::to_string(std::filesystem::file_size(MakePackage("status=0 corrupt")));
    expected["candidates"] =
        "[" + CandidateMember("ud1700000123", size, "invalid_package", "not a valid package: Header MD5 check failed") +
        "]";
  }
  if (c.package == RecordCase::kBlockedValidator) {
    sandbox_.PutDirectory("/tmp/treemend");
  }
  RunOptions options = Options();
  options.rootSizeBytes = c.rootSizeBytes;
  SandboxResult result = RunFwpilot(options);
  ASSERT_EQ(result.exitStatus, c.exitStatus);

  expected["package"] = package.empty() ? "null" : PackageMember(package);
  if (c.package == RecordCase::kValid && c.rootSizeBytes < 40 * kMiB) {
    expected["package"] = "null";  // stopped before the search
  }
  EXPECT_EQ(RunRecord(result), RecordWith(c.exitStatus, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, RunRecordStopTest,
    ::testing::Values(
        RecordCase{"NoPackage",
                   40 * kMiB,
                   RecordCase::kNone,
                   "",
                   0,
                   {{"stage", "\"locate\""},
                    {"upgraded", "false"},
                    {"reason", "\"Unable to locate upgrade file\""},
                    {"validator_status", "null"},
                    {"validator", "null"}}},
        RecordCase{"BadPackage",
                   40 * kMiB,
                   RecordCase::kCorrupt,
                   "",
                   0,
                   {{"stage", "\"locate\""},
                    {"upgraded", "false"},
                    {"reason", "\"Unable to locate upgrade file\""},
                    {"validator_status", "null"},
                    {"validator", "null"}}},
        RecordCase{"SpaceRefusal",
                   20 * kMiB,
                   RecordCase::kValid,
                   "status=0 main",
                   0,
                   {{"stage", "\"space\""},
                    {"space", "short"},
                    {"upgraded", "false"},
                    {"reason", "\"Unable to sufficiently cleanup the OS\""},
                    {"validator_status", "null"},
                    {"validator", "null"}}},
        RecordCase{
            "ExtractionFailure",
            40 * kMiB,
            RecordCase::kBlockedValidator,
            "status=0 main",
            1,
            // The closing commands still run: the sequence is complete.
            {{"stage", "\"complete\""},
             {"upgraded", "false"},
             {"reason",
              "\"Unable to extract files: Couldn't write extraction file /tmp/treemend: error: Is a directory\""},
             {"validator_status", "null"},
             {"validator", "null"}}},
        RecordCase{"ValidatorFailure",
                   40 * kMiB,
                   RecordCase::kValid,
                   std::string("status=1 failing write-result\n") + kValidatorResult,
                   1,
                   {{"stage", "\"complete\""},
                    {"upgraded", "false"},
                    {"reason", "\"Filesystem validator failed with status 1\""},
                    {"validator_status", "1"},
                    {"validator", kValidatorResultCompact}}},
        // A validator that writes something that is no JSON object, or
        // nothing at all: its status only.
        RecordCase{"ValidatorResultNoObject",
                   40 * kMiB,
                   RecordCase::kValid,
                   "status=42 failing write-result\n{\"counts\": {\"files\": 1}, \"upgraded\": true",
                   1,
                   {{"stage", "\"complete\""},
                    {"upgraded", "false"},
                    {"reason", "\"Filesystem validator failed with status 42\""},
                    {"validator_status", "42"},
                    {"validator", "null"}}},
        RecordCase{"ValidatorWithoutResult",
                   40 * kMiB,
                   RecordCase::kValid,
                   "status=0 main",
                   1,
                   {{"stage", "\"complete\""},
                    {"upgraded", "true"},
                    {"reason", "null"},
                    {"validator_status", "0"},
                    {"validator", "null"}}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A stop signal while the validator runs: the record names the validator's
// stage, its status and the signal.
TEST_F(RunRecordTest, InterruptedRunRecordsTheSignal) {
  const std::string package =
      StageRecordedPackage(std::string("status=0 main await-feeder await-go write-result\n") + kValidatorResult);
  RunOptions options = Options();
  options.beforeScript =
      "(i=0; until [ -s /run/sandbox/rec/validator-calls ] || [ $i -ge 1000 ]; do\n"
      "   sleep 0.01; i=$((i + 1)); done\n"
      " pkill -TERM -x fwpilot\n"
      " : >/run/sandbox/rec/validator-go) </dev/null >/dev/null 2>&1 &\n";
  SandboxResult result = RunFwpilot(options);
  ASSERT_EQ(result.exitStatus, 0);
  EXPECT_EQ(RunRecord(result), RecordWith(0, {{"package", PackageMember(package)},
                                              {"stage", "\"validator\""},
                                              {"upgraded", "true"},
                                              {"reason", "\"Upgrade interrupted by signal 15\""},
                                              {"validator_status", "0"},
                                              {"validator", kValidatorResultCompact}}));
}

// A link planted at the record's path is replaced, not written through.
TEST_F(RunRecordTest, APlantedLinkIsReplacedNotFollowed) {
  StageRecordedPackage("status=0 main");
  sandbox_.PutFile("/etc/victim.conf", "victim\n", 0644);
  sandbox_.PutSymlink(kRecord, "/etc/victim.conf");
  SandboxResult result = RunFwpilot();
  ASSERT_EQ(result.exitStatus, 1);
  const DeviceChange* record = result.FindChange(kRecord);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, 'f');
  EXPECT_EQ(RunRecord(result)["stage"], "\"complete\"");
  EXPECT_EQ(HostFile(result.ChangedCopy("/etc/victim.conf")), "victim\n");
}

// Killed at many points of its run, fwpilot leaves at the record's path
// either the record of the run before, untouched, or a whole new one.
TEST_F(RunRecordTest, AReaderNeverSeesAHalfWrittenRecord) {
  const std::string old = "{\"format\":1,\"stage\":\"old\"}\n";
  StageRecordedPackage(std::string("status=0 main write-result\n") + kValidatorResult);
  sandbox_.PutFile(kRecord, old, 0644);
  int oldSeen = 0;
  int newSeen = 0;
  // The record is written near the end of a run of about 1.5 s; the first
  // and last points lie before the run and after it.
  std::vector<int> points = {0, 3000};
  for (int ms = 1000; ms <= 1800; ms += 50) {
    points.push_back(ms);
  }
  for (int killAfterMs : points) {
    RunOptions options = Options();
    options.killAfterMs = killAfterMs;
    SandboxResult result = RunFwpilot(options);
    const std::string content = HostFile(result.ChangedCopy(kRecord));
    if (content == old) {
      ++oldSeen;
      continue;
    }
    const std::map<std::string, std::string> members = RunRecord(result);
    EXPECT_EQ(members.count("(invalid)"), 0u) << "killed after " << killAfterMs << " ms: " << content;
    EXPECT_EQ(members.count("end"), 1u) << "killed after " << killAfterMs << " ms: " << content;
    ++newSeen;
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

}  // namespace
}  // namespace norv::test
