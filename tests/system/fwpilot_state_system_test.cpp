// fwpilot on the device: what it installed (installed.json), the progress
// file while it runs, and fwpilot --status, read with python3's json module.
#include "tests/support/json_members.h"
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

constexpr char kInstalled[] = "/var/lib/fwpilot/installed.json";
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The validator's result with the state digest its database records.
const std::string kResult = R"({"format_version":2,"stage":"finished","produced_state":")" + kDigest + "\"}";
// After the program: whether the progress file is still there.
constexpr char kProgressLeft[] = "[ -e /run/fwpilot/progress.json ] && echo progress-left\n";

std::string HostSha256(const std::string& hostPath, const std::string& logPath) {
  (void)RunHostProgram({"/usr/bin/sha256sum", hostPath}, logPath);
  std::string output;
  (void)ReadWholeFile(logPath, output);
  return output.substr(0, 64);
}

class DeviceStateSystemTest : public FwpilotSystemTest {
 protected:
  std::string StagePackage(const std::string& database) {
    std::string package = MakePackage(database);
    sandbox_.PutHostFile(kPackage, package, 0644);
    return package;
  }

  RunOptions WithProgressCheck() {
    RunOptions options = Options();
    options.afterScript = kProgressLeft;
    return options;
  }
};

// After a successful run installed.json names the state, the package and
// its digest; while the validator ran, the progress file showed its stage,
// and it is gone afterwards.
TEST_F(DeviceStateSystemTest, ASuccessfulRunRecordsWhatItInstalled) {
  const std::string package = StagePackage("status=0 main note-progress write-result\n" + kResult);
  SandboxResult result = RunFwpilot(WithProgressCheck());
  ASSERT_EQ(result.exitStatus, 1);

  const std::map<std::string, std::string> installed =
      JsonMembers(result.ChangedCopy(kInstalled), result.outDir + "/installed-members.txt");
  const std::map<std::string, std::string> expected = {
      {"format", "1"},
      {"version", std::string("\"") + kProductVersion + "\""},
      {"time", "\"2023-11-14T22:15:23Z\""},
      {"state", "\"" + kDigest + "\""},
      {"package", "{\"folder\":\"/tmp/ramdisk/\",\"name\":\"ud1700000123\",\"size\":" +
                      std::to_string(std::filesystem::file_size(package)) + "}"},
      {"sha256", "\"" + HostSha256(package, result.outDir + "/sha256.txt") + "\""},
      {"signature", "\"unsigned\""},
      {"compatible", "null"},
  };
  EXPECT_EQ(installed, expected);
  EXPECT_EQ(SchemaProblems("installed.md", result.ChangedCopy(kInstalled), result.outDir + "/schema.txt"), "");
  const DeviceChange* file = result.FindChange(kInstalled);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->mode, 0644u);

  // "MODE FOLDER-MODE UID", then the document, as the validator saw it.
  const std::string noted = HostFile(result.outDir + "/box/rec/validator-progress");
  const std::vector<std::string> lines = Lines(noted);
  ASSERT_EQ(lines.size(), 2u) << noted;
  EXPECT_EQ(lines[0], "644 755 0");
  const std::string copy = result.outDir + "/progress-copy.json";
  ASSERT_TRUE(WriteWholeFile(copy, lines[1]));
  std::map<std::string, std::string> progress = JsonMembers(copy, result.outDir + "/progress-members.txt");
  EXPECT_EQ(SchemaProblems("progress.md", copy, result.outDir + "/progress-schema.txt"), "");
  EXPECT_EQ(progress["stage"], "\"validator\"");
  EXPECT_EQ(progress["package"], expected.at("package"));
  EXPECT_EQ(progress["start"], "\"2023-11-14T22:15:23Z\"");
  EXPECT_NE(progress["pid"].find_first_of("0123456789"), std::string::npos) << progress["pid"];
  EXPECT_EQ(result.afterOutput.find("progress-left"), std::string::npos);
}

// A run that fails, or stops early, leaves installed.json as it stood.
TEST_F(DeviceStateSystemTest, ARunThatFallsShortLeavesTheInstalledRecord) {
  const std::string before = "{\"format\":1,\"state\":null}\n";
  // First with no package, then with one whose validator fails.
  for (const char* database : std::vector<const char*>{nullptr, "status=1 main"}) {
    SCOPED_TRACE(database == nullptr ? "no package" : database);
    sandbox_.PutFile(kInstalled, before, 0644);
    if (database != nullptr) {
      (void)StagePackage(database);
    }
    SandboxResult result = RunFwpilot(WithProgressCheck());
    EXPECT_EQ(HostFile(result.ChangedCopy(kInstalled)), before);
    EXPECT_EQ(result.afterOutput.find("progress-left"), std::string::npos);
  }
}

// --status reads what the runs left, as root or any other user, and starts
// nothing: no command, no marker, no record.
TEST_F(DeviceStateSystemTest, StatusShowsTheLastRunAndWhatIsInstalled) {
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups",   kFwpilot,        "--status"};
  // A link planted at a file's path is not followed: it counts as none.
  sandbox_.PutFile("/etc/planted.json", "{\"planted\":true}\n", 0644);
  sandbox_.PutSymlink(kInstalled, "/etc/planted.json");
  SandboxResult none = RunFwpilot(Options(), asNobody);
  EXPECT_EQ(none.exitStatus, 0) << none.stderrText;
  EXPECT_EQ(none.stdoutText, "No upgrade running; no run recorded.\nInstalled: nothing recorded.\n");
  EXPECT_TRUE(none.commands.empty());
  EXPECT_EQ(none.FindChange("/var/lib/fwpilot/last-run.json"), nullptr);
  EXPECT_EQ(none.FindChange("/etc/upgrade_started"), nullptr);
  const DeviceChange* link = none.FindChange(kInstalled);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->kind, 'l');

  (void)StagePackage("status=0 main write-result\n" + kResult);
  SandboxResult first = RunFwpilot();
  ASSERT_EQ(first.exitStatus, 1);
  sandbox_.PutChanges(first);

  std::vector<std::string> json = asNobody;
  json.push_back("--json");
  SandboxResult status = RunFwpilot(Options(), json);
  EXPECT_EQ(status.exitStatus, 0) << status.stderrText;
  EXPECT_TRUE(status.commands.empty());
  const std::string output = status.outDir + "/status.json";
  ASSERT_TRUE(WriteWholeFile(output, status.stdoutText));
  std::map<std::string, std::string> members = JsonMembers(output, status.outDir + "/status-members.txt");
  EXPECT_EQ(SchemaProblems("status.md", output, status.outDir + "/status-schema.txt"), "");
  EXPECT_EQ(members["running"], "false");
  EXPECT_EQ(members["progress"], "null");
  EXPECT_NE(members["last_run"].find("\"stage\":\"complete\""), std::string::npos) << members["last_run"];
  EXPECT_NE(members["installed"].find("\"state\":\"" + kDigest + "\""), std::string::npos) << members["installed"];

  SandboxResult lines = RunFwpilot(Options(), {kFwpilot, "--status"});
  EXPECT_EQ(lines.exitStatus, 0);
  const std::vector<std::string> printed = Lines(lines.stdoutText);
  ASSERT_EQ(printed.size(), 3u) << lines.stdoutText;
  EXPECT_EQ(printed[0],
            "No upgrade running. Last run ended 2023-11-14T22:15:23Z at stage complete, package ud1700000123, "
            "upgraded");
  EXPECT_EQ(printed[1].rfind("Installed 2023-11-14T22:15:23Z: package ud1700000123, unsigned, product null", 0), 0u)
      << printed[1];
  EXPECT_EQ(printed[2].rfind("State " + kDigest + ", package SHA-256 ", 0), 0u) << printed[2];
}

}  // namespace
}  // namespace norv::test
