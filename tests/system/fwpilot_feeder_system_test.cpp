// fwpilot on the device: the watchdog feeder's path in the commands, and a
// first argument that is no feeder.
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// The feeder path in command texts.

struct FeederCase {
  const char* name;
  std::string path;       // fwpilot's argument
  std::string start;      // the command that starts it
  std::string kill;       // the pkill text
  std::string bystander;  // name of another process that must survive ("" for none)
};

void PrintTo(const FeederCase& c, std::ostream* os) { *os << c.name; }

class FeederPathTest : public FwpilotSystemTest, public ::testing::WithParamInterface<FeederCase> {};

TEST_P(FeederPathTest, StartsAndStopsTheFeederByItsQuotedPath) {
  const FeederCase& c = GetParam();
  sandbox_.PutHostFile(c.path, BuiltBinary("wdfeed"));
  StagePackage(kPackage, "status=0 main await-feeder");
  RunOptions options = Options();
  if (!c.bystander.empty()) {
    const std::string program = ShellWord("/run/" + c.bystander);
    options.beforeScript = "cp /usr/bin/sleep " + program + " && (" + program + " 600 </dev/null >/dev/null 2>&1 &)\n" +
                           "until pgrep -x " + ShellWord(c.bystander) + " >/dev/null; do sleep 0.01; done\n";
    options.afterScript = "pgrep -x " + ShellWord(c.bystander) + " >/dev/null && echo bystander alive\n";
  }
  SandboxResult result = RunFwpilot(options, {kFwpilot, c.path}, {c.path});

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, Join({kPreparation,
                                   {c.start},
                                   kInstall,
                                   {"rm /etc/upgrade_started"},
                                   kClosing,
                                   {"journalctl --flush", c.kill, "watchdog /dev/watchdog -T 5"}}));
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
  EXPECT_EQ(result.standinCalls, (Commands{"systemctl preset-all", "systemctl mask user@example.com",
                                           "journalctl --flush", "watchdog /dev/watchdog -T 5"}));
  // The feeder's file is deleted by its path; the default one is not the feeder here.
  auto state = Probed(result);
  EXPECT_EQ(state[c.path], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "program");
  if (!c.bystander.empty()) {
    const std::vector<std::string> after = Lines(result.afterOutput);
    EXPECT_NE(std::find(after.begin(), after.end(), "bystander alive"), after.end()) << c.bystander << " was killed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, FeederPathTest,
    ::testing::Values(FeederCase{"Blank", "/tmp/wd feed", "'/tmp/wd feed' &", "pkill -9 -x 'wd feed'", ""},
                      FeederCase{"Quote", "/tmp/wd'feed", "'/tmp/wd'\\''feed' &", "pkill -9 -x 'wd'\\''feed'", ""},
                      FeederCase{"Semicolon", "/tmp/wd;feed", "'/tmp/wd;feed' &", "pkill -9 -x 'wd;feed'", ""},
                      // Only the process named exactly "p" dies, not every one with a "p"
                      // in its name (fwpilot among them).
                      FeederCase{"OneLetter", "/tmp/p", "/tmp/p &", "pkill -9 -x p", "sleeper-p"},
                      // A name that is a regular expression matches only itself, not
                      // every process.
                      FeederCase{"Pattern", "/tmp/.*", "'/tmp/.*' &", "pkill -9 -x '\\.\\*'", "sleeper"},
                      // The kernel keeps 15 characters of the name; the feeder is found by
                      // those, and a process whose name is a shorter part of them lives on.
                      FeederCase{"TwentyCharacters", "/tmp/wdfeed-0123456789abc", "/tmp/wdfeed-0123456789abc &",
                                 "pkill -9 -x wdfeed-01234567", "wdfeed-0123456"}),
    [](const ::testing::TestParamInfo<FeederCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The first argument: --help and --version only print; anything that is not
// "/tmp/NAME" is refused like a missing feeder, before anything is touched.

struct ArgumentCase {
  const char* name;
  std::string argument;
  std::string firstLine;  // of standard output for --help and --version; "" for a refused argument
  std::string shown;      // the argument in the refusal message
  std::string stagedAt;   // a feeder program put there, which must stay ("" for none)
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class FeederArgumentTest : public FwpilotSystemTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(FeederArgumentTest, TouchesNothingForAnArgumentThatIsNoFeeder) {
  const ArgumentCase& c = GetParam();
  if (!c.stagedAt.empty()) {
    sandbox_.PutHostFile(c.stagedAt, BuiltBinary("wdfeed"));
  }
  StagePackage(kPackage);
  std::vector<std::string> probed;
  if (!c.stagedAt.empty()) {
    probed.push_back(c.stagedAt);
  }
  SandboxResult result = RunFwpilot(Options(), {kFwpilot, c.argument}, probed);

  EXPECT_EQ(result.exitStatus, 0);
  if (!c.firstLine.empty()) {
    const std::vector<std::string> lines = Lines(result.stdoutText);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.firstLine);
    EXPECT_TRUE(FwpilotLog(result).empty());
    EXPECT_TRUE(result.commands.empty()) << result.commands[0];
    EXPECT_TRUE(result.standinCalls.empty()) << result.standinCalls[0];
  } else {
    EXPECT_EQ(FwpilotLog(result),
              (LogLines{{LOG_ERR, kBanner}, {LOG_ERR, "/tmp/fwpilot: Invalid watchdog feeder " + c.shown}}));
    const Commands finish = {"journalctl --flush", "watchdog /dev/watchdog -T 5"};
    EXPECT_EQ(result.commands, finish);
    EXPECT_EQ(result.standinCalls, finish);
  }
  EXPECT_TRUE(result.signalsReceived.empty());
  EXPECT_FALSE(result.feederStarted);
  auto state = Probed(result);
  EXPECT_EQ(state["/etc/upgrade_started"], "absent");
  EXPECT_EQ(state["/tmp/ramdisk/quib-wait-during-startup"], "absent");
  EXPECT_EQ(state["/tmp/wdfeed"], "program");
  if (!c.stagedAt.empty()) {
    EXPECT_EQ(state[c.stagedAt], "program");
  }
  EXPECT_TRUE(InTmp(result, kPackage));
  EXPECT_TRUE(result.changes.empty() || (c.stagedAt.rfind("/tmp/", 0) != 0 && result.changes.size() == 1))
      << result.changes[0].path;
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, FeederArgumentTest,
    ::testing::Values(ArgumentCase{"Help", "--help", "Usage: /tmp/fwpilot /tmp/FEEDER", "", ""},
                      ArgumentCase{"Version", "--version", std::string("fwpilot ") + kProductVersion, "", ""},
                      // pkill would read the name as options: -u root kills every root process.
                      ArgumentCase{"OptionLikeName", "/tmp/-uroot", "", "/tmp/-uroot", "/tmp/-uroot"},
                      ArgumentCase{"OutsideTmp", "/etc/hostname", "", "/etc/hostname", ""},
                      ArgumentCase{"Empty", "", "", "", ""}, ArgumentCase{"ShorterThanFive", "/wd", "", "/wd", "/wd"},
                      ArgumentCase{"TmpItself", "/tmp/", "", "/tmp/", ""},
                      ArgumentCase{"Dot", "/tmp/.", "", "/tmp/.", ""},
                      ArgumentCase{"DotDot", "/tmp/..", "", "/tmp/..", ""},
                      ArgumentCase{"Subfolder", "/tmp/a/b", "", "/tmp/a/b", "/tmp/a/b"},
                      ArgumentCase{"QuotedInTheMessage", "/tmp/x y/$(id)", "", "'/tmp/x y/$(id)'", ""}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test
