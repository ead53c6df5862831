// fwpilot's sequence on the device: the whole run, the early stops, failures
// after the package was found, and the priority of each message.
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// Entry and the whole sequence.

TEST_F(FwpilotSystemTest, WithoutArgumentOnlyFlushesTheJournalAndStartsTheWatchdog) {
  StagePackage(kPackage);
  SandboxResult result = RunFwpilot(Options(), {kFwpilot});

  EXPECT_EQ(result.exitStatus, 0);
  const Commands expected = {"journalctl --flush", "watchdog /dev/watchdog -T 5"};
  EXPECT_EQ(result.commands, expected);
  EXPECT_EQ(result.standinCalls, expected);
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, {LOG_ERR, "/tmp/fwpilot: No watchdog provided"}}));
  EXPECT_TRUE(result.signalsReceived.empty());
  EXPECT_FALSE(result.feederStarted);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
  EXPECT_EQ(state["/tmp/ramdisk/quib-wait-during-startup"], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "program");
  EXPECT_EQ(state["/tmp/treemend"], "absent");
  EXPECT_TRUE(InTmp(result, kPackage));
  EXPECT_TRUE(result.changes.empty()) << result.changes[0].path;
}

TEST_F(FwpilotSystemTest, SuccessfulRunIssuesTheWholeSequenceAndInstallsTheInnerFiles) {
  // This package comes from the host tool, as a real upload would.
  const std::vector<std::string> inputs = InnerFiles("status=0 main await-feeder");
  const std::string package = sandbox_.WorkDir() + "/tool-package";
  std::vector<std::string> pack = {"pack", "-o", package};
  pack.insert(pack.end(), inputs.begin(), inputs.end());
  const ProgramRun packed = RunFwpack(pack);
  ASSERT_EQ(packed.status, 0) << packed.err;
  sandbox_.PutHostFile(kPackage, package, 0644);

  RunOptions options = Options();
  options.afterScript =
      "mkdir /run/sandbox/rec/extracted\n"
      "cp /tmp/treemend /tmp/filesystem.db /usr/lib/libsqlite3.so.0.8.6 /run/sandbox/rec/extracted/\n";
  SandboxResult result = RunFwpilot(options);

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 main await-feeder")});
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
  EXPECT_EQ(state["/tmp/ramdisk/quib-wait-during-startup"], "file");
  EXPECT_EQ(state["/tmp/treemend"], "program");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0.8.6"], "program");
  EXPECT_EQ(state["/tmp/filesystem.db"], "file");  // mode 0600: read by root, never run
  EXPECT_EQ(state["/usr/lib/libsqlite3.so"], "link libsqlite3.so.0.8.6");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
  EXPECT_FALSE(InTmp(result, kPackage));

  const std::string extracted = result.outDir + "/box/rec/extracted/";
  EXPECT_EQ(HostFile(extracted + "treemend"), HostFile(BuiltBinary("fake-validator")));
  EXPECT_EQ(HostFile(extracted + "filesystem.db"), "status=0 main await-feeder\n");
  EXPECT_EQ(HostFile(extracted + "libsqlite3.so.0.8.6"), std::string(kLibrary) + "\n");

  // On "/" the run added the library, its two links, the run record and the
  // record of what it installed and nothing else (the marker came and went), and left no temporary file behind.
  std::vector<std::string> files;
  for (const DeviceChange& change : result.changes) {
    if (change.kind != 'd') {
      files.push_back(std::string(1, change.kind) + " " + change.path + " " + change.linkTarget);
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"f /usr/lib/libsqlite3.so.0.8.6 ", "f /var/lib/fwpilot/installed.json ",
                                             "f /var/lib/fwpilot/last-run.json ",
                                             "l /usr/lib/libsqlite3.so libsqlite3.so.0.8.6",
                                             "l /usr/lib/libsqlite3.so.0 libsqlite3.so.0.8.6"}));
  EXPECT_TRUE(LeftoverTemporaries(result).empty()) << LeftoverTemporaries(result)[0];
}

// A device that already went through a run: the links exist, ln refuses to
// replace them, and the run goes on as before.
TEST_F(FwpilotSystemTest, SecondRunKeepsTheLinksOfTheFirst) {
  StagePackage(kPackage);
  SandboxResult first = RunFwpilot();
  ASSERT_EQ(first.exitStatus, 1);
  ASSERT_EQ(Probed(first)["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");

  sandbox_.PutChanges(first);
  SandboxResult second = RunFwpilot();

  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_NE(second.stderrText.find("File exists"), std::string::npos) << second.stderrText;
  EXPECT_EQ(ValidatorCalls(second), std::vector<std::string>{ValidatorCall("status=0 main")});
  EXPECT_EQ(FwpilotLog(second), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  auto state = Probed(second);
  EXPECT_EQ(state["/usr/lib/libsqlite3.so"], "link libsqlite3.so.0.8.6");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
}

// ---------------------------------------------------------------------------
// Early stops: the closing commands of the finish routine only, exit 0, the
// marker stays, the package is not touched.

struct EarlyStop {
  const char* name;
  uint64_t rootSizeBytes;
  enum { kNone, kValid, kCorrupt } package;
  LogLines log;
  std::vector<std::string> cleanupLines;
};

void PrintTo(const EarlyStop& c, std::ostream* os) { *os << c.name; }

class EarlyStopTest : public FwpilotSystemTest, public ::testing::WithParamInterface<EarlyStop> {};

TEST_P(EarlyStopTest, FinishesWithZeroAndKeepsTheMarker) {
  const EarlyStop& c = GetParam();
  if (c.package == EarlyStop::kValid) {
    StagePackage(kPackage);
  } else if (c.package == EarlyStop::kCorrupt) {
    StageCorruptPackage(kPackage);
  }
  RunOptions options = Options();
  options.rootSizeBytes = c.rootSizeBytes;
  SandboxResult result = RunFwpilot(options);

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.commands, RunWith({}));
  EXPECT_EQ(result.standinCalls, (Commands{"journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), c.log);
  uint64_t freeBytes = 0;
  EXPECT_EQ(CleanupLines(result.stdoutText, freeBytes), c.cleanupLines);
  EXPECT_TRUE(ValidatorCalls(result).empty());
  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
  for (const char* path : {"/tmp/treemend", "/tmp/filesystem.db", "/usr/lib/libsqlite3.so.0.8.6",
                           "/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0"}) {
    EXPECT_EQ(state[path], "absent") << path;
  }
  EXPECT_EQ(InTmp(result, kPackage), c.package != EarlyStop::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, EarlyStopTest,
    ::testing::Values(
        EarlyStop{"NotEnoughSpaceAfterCleanup",
                  20 * kMiB,
                  EarlyStop::kValid,
                  {{LOG_ERR, kBanner}, {LOG_DEBUG, kCleanupStarts}, {LOG_ERR, kCleanupFailed}},
                  kNoStageFrees},
        EarlyStop{"NoPackage", 40 * kMiB, EarlyStop::kNone, {{LOG_ERR, kBanner}, {LOG_ERR, kLocateFailed}}, {}},
        EarlyStop{
            "PackageFailsToParse", 40 * kMiB, EarlyStop::kCorrupt, {{LOG_ERR, kBanner}, {LOG_ERR, kLocateFailed}}, {}}),
    [](const ::testing::TestParamInfo<EarlyStop>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures after the package was found: the closing commands still run and
// the exit status is 1, but the marker stays and no success is claimed.

struct ExtractionFailure {
  const char* name;
  const char* blocked;    // made a directory before the run, so the extracted file cannot replace it
  const char* why;        // the reader's reason
  const char* validator;  // what is left at /tmp/treemend
  const char* library;    // and at /usr/lib/libsqlite3.so.0.8.6
};

void PrintTo(const ExtractionFailure& c, std::ostream* os) { *os << c.name; }

class ExtractionFailureTest : public FwpilotSystemTest, public ::testing::WithParamInterface<ExtractionFailure> {};

TEST_P(ExtractionFailureTest, SkipsInstallAndValidatorButClosesTheRun) {
  const ExtractionFailure& c = GetParam();
  StagePackage(kPackage);
  sandbox_.PutDirectory(c.blocked);
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(kClosing));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          Unchecked(),
                                          {LOG_DEBUG, std::string("Unable to extract files: ") + c.why},
                                          {LOG_ERR, kExtractionStopped + std::string(c.why)}}));
  EXPECT_TRUE(ValidatorCalls(result).empty());
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/treemend"], c.validator);
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0.8.6"], c.library);
  EXPECT_EQ(state["/tmp/filesystem.db"], "absent");  // never attempted
  EXPECT_EQ(state["/usr/lib/libsqlite3.so"], "absent");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
  EXPECT_TRUE(InTmp(result, kPackage));
  EXPECT_TRUE(LeftoverTemporaries(result).empty()) << LeftoverTemporaries(result)[0];
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, ExtractionFailureTest,
    ::testing::Values(
        ExtractionFailure{"Validator", "/tmp/treemend",
                          "Couldn't write extraction file /tmp/treemend: error: Is a directory", "dir", "absent"},
        ExtractionFailure{"Library", "/usr/lib/libsqlite3.so.0.8.6",
                          "Couldn't write extraction file /usr/lib/libsqlite3.so.0.8.6: error: Is a directory",
                          "program", "dir"}),
    [](const ::testing::TestParamInfo<ExtractionFailure>& info) { return std::string(info.param.name); });

// Temporaries of the three extractions that an interrupted run left are
// removed when their files are extracted again; names that only look alike
// are someone else's and stay.
TEST_F(FwpilotSystemTest, LeftoverTemporariesOfTheExtractionsAreRemoved) {
  StagePackage(kPackage);
  const std::vector<std::string> leftovers = {"/tmp/.treemend.fwpilot-AbC123", "/tmp/.filesystem.db.fwpilot-XyZ789",
                                              "/usr/lib/.libsqlite3.so.0.8.6.fwpilot-Old001"};
  const std::vector<std::string> lookalikes = {"/tmp/.treemend.fwpilot-AbC12", "/tmp/.treemend.bak",
                                               "/usr/lib/.libsqlite3.so.0.8.6.treemend-Old001"};
  for (const std::string& path : leftovers) {
    sandbox_.PutFile(path, "half written", 0600);
  }
  for (const std::string& path : lookalikes) {
    sandbox_.PutFile(path, "not a leftover", 0644);
  }
  SandboxResult result = RunFwpilot();
  EXPECT_EQ(result.exitStatus, 1);
  auto present = [&result](const std::string& path) {
    if (path.rfind("/tmp/", 0) == 0) {
      return InTmp(result, path);
    }
    const DeviceChange* change = result.FindChange(path);
    return change != nullptr && change->kind == 'f';
  };
  for (const std::string& path : leftovers) {
    EXPECT_FALSE(present(path)) << path << " was left";
  }
  for (const std::string& path : lookalikes) {
    EXPECT_TRUE(present(path)) << path << " was removed";
  }
}

class ValidatorFailureTest : public FwpilotSystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(ValidatorFailureTest, KeepsTheMarkerAndReportsTheStatus) {
  const std::string database = "status=" + std::to_string(GetParam()) + " failing await-feeder";
  StagePackage(kPackage, database);
  SandboxResult result = RunFwpilot();

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, kClosing})));
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall(database)});
  EXPECT_EQ(FwpilotLog(result),
            (LogLines{{LOG_ERR, kBanner},
                      Unchecked(),
                      {LOG_ERR, "Filesystem validator failed with status " + std::to_string(GetParam())}}));
  EXPECT_FALSE(result.feederRunning);

  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/treemend"], "program");
  EXPECT_EQ(state["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
  EXPECT_FALSE(InTmp(result, kPackage));
}

INSTANTIATE_TEST_SUITE_P(Fwpilot, ValidatorFailureTest, ::testing::Values(1, 42));

// ---------------------------------------------------------------------------
// The priority of each message fwpilot logs to syslog, in the scene that
// produces it. The package reader's failure in the stages ("Unable to parse
// file: ...", LOG_ERR) cannot be brought about here: the stages parse the
// very file the locator verified; tests/driver/package_trust_test.cpp holds
// its row.

enum class Scene { kNoArgument, kNoPackage, kShortOfRoom, kExtractionFails, kUpgraded, kValidatorFails };

struct Priority {
  const char* name;
  Scene scene;
  std::string text;
  int priority;  // -1: the scene must not log the text at all
};

void PrintTo(const Priority& c, std::ostream* os) { *os << c.name; }

class PriorityTest : public FwpilotSystemTest, public ::testing::WithParamInterface<Priority> {
 protected:
  SandboxResult RunScene(Scene scene) {
    RunOptions options = Options();
    std::vector<std::string> argv = {kFwpilot, kFeeder};
    switch (scene) {
      case Scene::kNoArgument:
        argv = {kFwpilot};
        break;
      case Scene::kNoPackage:
        break;
      case Scene::kShortOfRoom:
        StagePackage(kPackage);
        options.rootSizeBytes = 20 * kMiB;
        break;
      case Scene::kExtractionFails:
        StagePackage(kPackage);
        sandbox_.PutDirectory("/tmp/treemend");
        break;
      case Scene::kUpgraded:
        StagePackage(kPackage);
        break;
      case Scene::kValidatorFails:
        StagePackage(kPackage, "status=1 failing");
        break;
    }
    return RunFwpilot(options, argv);
  }
};

TEST_P(PriorityTest, EachMessageHasItsPriority) {
  const Priority& c = GetParam();
  const LogLines log = FwpilotLog(RunScene(c.scene));
  LogLines withText;
  for (const auto& line : log) {
    if (line.second == c.text) {
      withText.push_back(line);
    }
  }
  if (c.priority < 0) {
    EXPECT_TRUE(withText.empty()) << "logged at " << withText[0].first;
  } else {
    EXPECT_EQ(withText, (LogLines{{c.priority, c.text}}));
  }
}

const std::string kExtractionWhy = "Couldn't write extraction file /tmp/treemend: error: Is a directory";

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, PriorityTest,
    ::testing::Values(
        Priority{"Banner", Scene::kNoPackage, kBanner, LOG_ERR},
        Priority{"NoWatchdog", Scene::kNoArgument, "/tmp/fwpilot: No watchdog provided", LOG_ERR},
        Priority{"CleanupStarts", Scene::kShortOfRoom, kCleanupStarts, LOG_DEBUG},
        Priority{"CleanupFailed", Scene::kShortOfRoom, kCleanupFailed, LOG_ERR},
        Priority{"NotLocated", Scene::kNoPackage, kLocateFailed, LOG_ERR},
        Priority{"ExtractionFailed", Scene::kExtractionFails, "Unable to extract files: " + kExtractionWhy, LOG_DEBUG},
        // Our own line beside it, so that the failure is not lost among details.
        Priority{"StoppedAtExtraction", Scene::kExtractionFails, kExtractionStopped + kExtractionWhy, LOG_ERR},
        Priority{"Upgraded", Scene::kUpgraded, kSuccess, LOG_DEBUG},
        // Claimed only after a success: not after a failed validator, nor
        // after a failed extraction.
        Priority{"NoSuccessAfterAFailedValidator", Scene::kValidatorFails, kSuccess, -1},
        Priority{"NoSuccessAfterAFailedExtraction", Scene::kExtractionFails, kSuccess, -1}),
    [](const ::testing::TestParamInfo<Priority>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test
