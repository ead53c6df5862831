// fwpilot on the device: stop signals and the process's surroundings do not
// keep the run from its finish.
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// Signals and the process's surroundings cannot keep the run from its finish.

// A standard output whose reader is gone: every console line fails with
// EPIPE, and the run still goes through to the watchdog daemon.
TEST_F(FwpilotSystemTest, StdoutOnAClosedPipeDoesNotEndTheRun) {
  StagePackage(kPackage, "status=0 main await-feeder");
  // fwpilot starts only once the pipe's only reader has closed it.
  const std::string script =
      "{ i=0; until [ -e /run/sandbox/rec/reader-gone ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i + 1)); done\n"
      "  /tmp/fwpilot /tmp/wdfeed; echo $? >/run/sandbox/rec/piped-status; } |\n"
      "{ exec 0<&-; : >/run/sandbox/rec/reader-gone; }\n";
  SandboxResult result = RunFwpilot(Options(), {"/run/sandbox/bin/dash", "-c", script});

  EXPECT_EQ(HostFile(result.outDir + "/box/rec/piped-status"), "1\n");
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
  EXPECT_EQ(Probed(result)["/etc/upgrade_started"], "absent");
}

// Closed standard descriptors: no file the run opens becomes its standard
// output (the console lines would be written into it), every command gets
// all three, and the run is whole.
TEST_F(FwpilotSystemTest, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  const std::string database = "status=0 main await-feeder note-descriptors";
  StagePackage(kPackage, database);
  RunOptions options = Options();
  options.afterScript =
      "mkdir /run/sandbox/rec/extracted\n"
      "cp /tmp/treemend /tmp/filesystem.db /usr/lib/libsqlite3.so.0.8.6 /run/sandbox/rec/extracted/\n";
  SandboxResult result =
      RunFwpilot(options, {"/run/sandbox/bin/dash", "-c", "exec /tmp/fwpilot /tmp/wdfeed <&- >&- 2>&-"});

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}));
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall(database)});
  EXPECT_EQ(HostFile(result.outDir + "/box/rec/validator-descriptors"), "open: 0 1 2\n");
  EXPECT_FALSE(result.feederRunning);
  const std::string extracted = result.outDir + "/box/rec/extracted/";
  EXPECT_EQ(HostFile(extracted + "treemend"), HostFile(BuiltBinary("fake-validator")));
  EXPECT_EQ(HostFile(extracted + "filesystem.db"), database + "\n");
  EXPECT_EQ(HostFile(extracted + "libsqlite3.so.0.8.6"), std::string(kLibrary) + "\n");
}

// The caller's PATH does not choose the programs behind the commands.
TEST_F(FwpilotSystemTest, CommandsRunUnderTheDevicePathWhateverTheCallersPath) {
  const std::string planted =
      "#!/run/sandbox/bin/dash\necho \"${0##*/} $*\" >>/run/sandbox/rec/planted-calls\nexit 0\n";
  for (const char* name : {"pkill", "journalctl", "systemctl", "watchdog", "ln", "rm", "find", "xargs"}) {
    sandbox_.PutFile(std::string("/tmp/planted/") + name, planted, 0755);
  }
  StagePackage(kPackage, "status=0 main await-feeder");
  SandboxResult result = RunFwpilot(
      Options(),
      {"/usr/bin/env", "PATH=/tmp/planted:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin", kFwpilot, kFeeder});

  EXPECT_EQ(result.exitStatus, 1);
  std::string plantedCalls;
  EXPECT_FALSE(ReadWholeFile(result.outDir + "/box/rec/planted-calls", plantedCalls)) << plantedCalls;
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_FALSE(result.feederRunning);
  EXPECT_EQ(Probed(result)["/usr/lib/libsqlite3.so.0"], "link libsqlite3.so.0.8.6");
}

// A stop signal while the validator runs: the validator goes to its end,
// then the run stops early through the finish routine and keeps the marker.
class StopSignalTest : public FwpilotSystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, WaitsForTheValidatorThenFinishesAsAnEarlyStop) {
  const int signalNumber = GetParam();
  StagePackage(kPackage, "status=0 main await-feeder await-go");
  RunOptions options = Options();
  // Signals fwpilot once the validator has noted its call, then lets the
  // validator end.
  options.beforeScript =
      "(i=0; until [ -s /run/sandbox/rec/validator-calls ] || [ $i -ge 1000 ]; do\n"
      "   sleep 0.01; i=$((i + 1)); done\n"
      " pkill -" +
      std::to_string(signalNumber) +
      " -x fwpilot\n"
      " : >/run/sandbox/rec/validator-go) </dev/null >/dev/null 2>&1 &\n";
  SandboxResult result = RunFwpilot(options);

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(ValidatorCalls(result), std::vector<std::string>{ValidatorCall("status=0 main await-feeder await-go")});
  EXPECT_EQ(HostFile(result.outDir + "/box/rec/validator-finished"), "finished\n");
  EXPECT_EQ(result.commands, RunWith(kInstall));
  EXPECT_EQ(result.standinCalls, (Commands{"journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          Unchecked(),
                                          {LOG_ERR, "Upgrade interrupted by signal " + std::to_string(signalNumber)}}));
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "file");
  EXPECT_EQ(state["/tmp/wdfeed"], "absent");
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, StopSignalTest, ::testing::Values(SIGHUP, SIGTERM, SIGINT), [](const ::testing::TestParamInfo<int>& info) {
      return std::string(info.param == SIGHUP ? "Hangup" : info.param == SIGTERM ? "Terminate" : "Interrupt");
    });

}  // namespace
}  // namespace norv::test
