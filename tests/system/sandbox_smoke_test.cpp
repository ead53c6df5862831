// The device sandbox itself: isolation from this machine, and every record a
// system test reads.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox_expect.h"

namespace norv::test {
namespace {

constexpr char kProbe[] = "/usr/local/bin/device-probe";

bool HostPathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class SandboxTest : public ::testing::Test {
 protected:
  // The program of most cases: a dash script given on the command line, so
  // that only what it hands to "sh -c" counts as a command.
  SandboxResult RunScript(const std::string& script, const RunOptions& options = {}) {
    return sandbox_.Run({"/bin/dash", "-c", script}, options);
  }

  DeviceSandbox sandbox_;
};

// What a program does through the shell, the stand-ins, syslog and signals
// arrives in the records, in order, and its changes stay on the "device".
TEST_F(SandboxTest, RecordsCommandsStandinsSyslogSignalsAndChanges) {
  const std::string hostMarker = "/etc/x";
  ASSERT_FALSE(HostPathExists(hostMarker)) << "this machine already has " << hostMarker;
  sandbox_.PutHostFile(kProbe, BuiltBinary("device-probe"));

  SandboxResult result = RunScript(R"(
touch /etc/x
sh -c 'systemctl preset-all'
sh -c 'echo "first line"
echo "second line" > /dev/null' > /dev/null
device-probe log 3 'an error'
device-probe log 6 'some info'
device-probe log 7 'a detail'
device-probe system 'pkill -SIGINT service-manager'
sh -c '/tmp/wdfeed &'
until pgrep -x wdfeed > /dev/null; do sleep 0.01; done
sh -c 'pkill -9 wdfeed'
journalctl --flush
watchdog /dev/watchdog -T 5
echo done
exit 3
)");

  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.stdoutText, "done\n");
  EXPECT_EQ(result.commands, (std::vector<std::string>{
                                 "systemctl preset-all",
                                 "echo \"first line\"\necho \"second line\" > /dev/null",
                                 "pkill -SIGINT service-manager",
                                 "/tmp/wdfeed &",
                                 "pkill -9 wdfeed",
                             }));
  EXPECT_EQ(result.standinCalls, (std::vector<std::string>{
                                     "systemctl preset-all",
                                     "journalctl --flush",
                                     "watchdog /dev/watchdog -T 5",
                                 }));

  static const struct {
    int priority;
    const char* message;
  } logged[] = {{3, "an error"}, {6, "some info"}, {7, "a detail"}};
  std::vector<SyslogLine> probeLines;
  for (const SyslogLine& line : result.syslog) {
    if (line.tag == "device-probe") {
      probeLines.push_back(line);
    }
  }
  ASSERT_EQ(probeLines.size(), std::size(logged));
  for (size_t i = 0; i < std::size(logged); ++i) {
    EXPECT_EQ(probeLines[i].priority, logged[i].priority) << logged[i].message;
    EXPECT_EQ(probeLines[i].message, logged[i].message);
  }
  EXPECT_EQ(result.SyslogMessages("device-probe").size(), std::size(logged));

  EXPECT_EQ(result.signalsReceived, std::vector<int>{SIGINT});
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);

  const DeviceChange* marker = result.FindChange("/etc/x");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->kind, 'f');
  EXPECT_EQ(marker->mode, 0644u);
  EXPECT_NE(result.ChangedCopy("/etc/x"), "");
  EXPECT_TRUE(HostPathExists(result.ChangedCopy("/etc/x")));
  EXPECT_FALSE(HostPathExists(hostMarker));
}

// A run that does nothing changes nothing: the sandbox's own mounts, daemons
// and records never reach the upper layer.
TEST_F(SandboxTest, IdleRunLeavesTheUpperLayerEmpty) {
  SandboxResult result = sandbox_.Run({"/bin/true"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.changes.empty()) << result.changes.size() << " changes, first "
                                      << (result.changes.empty() ? "" : result.changes[0].path);
  EXPECT_TRUE(result.commands.empty());
  EXPECT_TRUE(result.syslog.empty());
  EXPECT_FALSE(result.feederStarted);
}

// The program sees its own processes, /tmp and /proc only.
TEST_F(SandboxTest, HostTmpAndProcessesStayOutOfReach) {
  const std::string tmpProbe = "/tmp/sandbox-isolation-probe";
  ASSERT_FALSE(HostPathExists(tmpProbe));
  SandboxResult result = RunScript("touch /tmp/sandbox-isolation-probe; cat /proc/1/comm; ls /tmp | tr '\\n' ' '");
  EXPECT_EQ(result.stdoutText, "sandbox-init\nramdisk sandbox-isolation-probe wdfeed ");
  EXPECT_FALSE(HostPathExists(tmpProbe));
}

TEST_F(SandboxTest, StagingGoesToTheOverlayOrTheFreshTmp) {
  sandbox_.PutFile("/etc/staged.conf", "key=value\n", 0600);
  sandbox_.PutDirectory("/var/lib/fwtest", 0700);
  sandbox_.PutSymlink("/usr/lib/libstaged.so", "libstaged.so.1");
  sandbox_.PutFile("/tmp/ramdisk/ud1700000123", "package");
  sandbox_.Remove("/etc/hostname");

  SandboxResult result =
      RunScript("cat /etc/staged.conf /tmp/ramdisk/ud1700000123; test -e /etc/hostname || echo gone");
  EXPECT_EQ(result.stdoutText, "key=value\npackagegone\n");

  static const struct {
    const char* path;
    char kind;
    uint32_t mode;
    const char* linkTarget;
  } expected[] = {
      {"/etc/staged.conf", 'f', 0600, ""},
      {"/var/lib/fwtest", 'd', 0700, ""},
      {"/usr/lib/libstaged.so", 'l', 0777, "libstaged.so.1"},
      {"/etc/hostname", 'w', 0, ""},
  };
  for (const auto& entry : expected) {
    SCOPED_TRACE(entry.path);
    const DeviceChange* change = result.FindChange(entry.path);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->kind, entry.kind);
    EXPECT_EQ(change->mode, entry.mode);
    EXPECT_EQ(change->linkTarget, entry.linkTarget);
  }
  EXPECT_EQ(result.ChangedCopy("/etc/hostname"), "");
  EXPECT_EQ(result.FindChange("/tmp/ramdisk/ud1700000123"), nullptr);
  EXPECT_NE(std::find(result.tmpEntries.begin(), result.tmpEntries.end(), "/tmp/ramdisk/ud1700000123"),
            result.tmpEntries.end());
  EXPECT_NE(std::find(result.tmpEntries.begin(), result.tmpEntries.end(), "/tmp/wdfeed"), result.tmpEntries.end());
}

// Records keep names with blanks, newlines and leading dashes intact.
TEST_F(SandboxTest, OddNamesSurviveTheRecords) {
  SandboxResult result = RunScript("touch '/etc/odd name\nline' '/etc/back\\slash' /etc/-dash '/tmp/ud x'");
  for (const char* path : {"/etc/odd name\nline", "/etc/back\\slash", "/etc/-dash"}) {
    SCOPED_TRACE(path);
    const DeviceChange* change = result.FindChange(path);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->kind, 'f');
    EXPECT_TRUE(HostPathExists(result.ChangedCopy(path)));
  }
  EXPECT_NE(std::find(result.tmpEntries.begin(), result.tmpEntries.end(), "/tmp/ud x"), result.tmpEntries.end());
}

// A second run can start from the device the first run left behind.
TEST_F(SandboxTest, PutChangesCarriesARunOverToTheNext) {
  SandboxResult first = RunScript("echo hello > /etc/x; ln -rs /etc/x /usr/lib/x.link; rm /etc/hostname");
  std::string copy;
  {
    std::ifstream in(first.ChangedCopy("/etc/x"));
    std::getline(in, copy);
  }
  EXPECT_EQ(copy, "hello");

  DeviceSandbox second;
  second.PutChanges(first);
  SandboxResult result = second.Run(
      {"/bin/dash", "-c", "readlink /usr/lib/x.link; cat /usr/lib/x.link; test -e /etc/hostname || echo gone"});
  EXPECT_EQ(result.stdoutText, "../../etc/x\nhello\ngone\n");
}

class RootSizeTest : public SandboxTest, public ::testing::WithParamInterface<uint64_t> {};

// "/" offers exactly the chosen room, and no more can be written to it.
TEST_P(RootSizeTest, RootHasTheChosenSize) {
  const uint64_t size = GetParam();
  RunOptions options;
  options.rootSizeBytes = size;
  options.afterScript = "stat -f -c '%S %b %a' /";
  std::string oversize = std::to_string(size / (1 << 20) + 1);
  SandboxResult result =
      RunScript("head -c " + oversize + "M /dev/zero > /big 2>/dev/null; echo $?; rm -f /big", options);

  EXPECT_EQ(result.stdoutText, "1\n");  // ENOSPC
  std::istringstream in(result.afterOutput);
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t available = 0;
  ASSERT_TRUE(in >> blockSize >> blocks >> available) << result.afterOutput;
  EXPECT_EQ(blockSize * blocks, size);
  EXPECT_LE(available, blocks);
  EXPECT_GE(blockSize * available, size - (64u << 10));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RootSizeTest, ::testing::Values(8ull << 20, 26214400ull + 4096, 40ull << 20));

// The clock stays at the chosen second, for the program and its children,
// even across a sleep within one process.
TEST_F(SandboxTest, FakeTimeIsFrozen) {
  RunOptions options;
  options.fakeTime = "@1700000123";
  SandboxResult result =
      RunScript("date +%s; perl -e 'print time, qq(\\n); sleep 1; print time, qq(\\n)'; sh -c 'date +%s'", options);
  EXPECT_EQ(result.stdoutText, "1700000123\n1700000123\n1700000123\n1700000123\n");
}

TEST_F(SandboxTest, KillAfterMsKillsTheProgram) {
  sandbox_.PutHostFile(kProbe, BuiltBinary("device-probe"));
  RunOptions options;
  options.killAfterMs = 300;
  SandboxResult result = RunScript("echo started; device-probe log 3 before; exec sleep 30", options);
  EXPECT_EQ(result.exitStatus, 128 + SIGKILL);
  EXPECT_EQ(result.stdoutText, "started\n");
  EXPECT_EQ(result.SyslogMessages("device-probe"), std::vector<std::string>{"before"});
}

// The feeder flags tell "never started", "started and stopped" and "still
// running" apart.
TEST_F(SandboxTest, FeederFlags) {
  static const struct {
    const char* script;
    bool started;
    bool running;
  } cases[] = {
      {"true", false, false},
      {"sh -c '/tmp/wdfeed &'; until pgrep -x wdfeed >/dev/null; do sleep 0.01; done; pkill -9 wdfeed", true, false},
      {"sh -c '/tmp/wdfeed &'", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SandboxResult result = RunScript(c.script);
    EXPECT_EQ(result.feederStarted, c.started);
    EXPECT_EQ(result.feederRunning, c.running);
  }
}

// A feeder killed before it noted its own start still counts as started: a
// copy of sleep named wdfeed notes nothing itself.
TEST_F(SandboxTest, SilentFeederKilledCountsAsStarted) {
  sandbox_.PutHostFile("/tmp/wdfeed", "/usr/bin/sleep");
  SandboxResult result =
      RunScript("sh -c '/tmp/wdfeed 30 &'; until pgrep -x wdfeed >/dev/null; do sleep 0.01; done; pkill -9 wdfeed");
  EXPECT_TRUE(result.feederStarted);
  EXPECT_FALSE(result.feederRunning);
}

// The program starts as root in the chosen folder with the device's PATH;
// the test's own scripts run beside it without being recorded.
TEST_F(SandboxTest, ProgramEnvironmentAndTestScripts) {
  RunOptions options;
  options.workingDirectory = "/etc";
  options.beforeScript = "sh -c 'echo before > /etc/before'; systemctl daemon-reload";
  options.afterScript = "cat /etc/before; sh -c 'systemctl status'";
  SandboxResult result = RunScript("pwd; id -u; echo \"$PATH\"; cat before", options);
  EXPECT_EQ(result.stdoutText, "/etc\n0\n/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nbefore\n");
  EXPECT_EQ(result.afterOutput, "before\n");
  EXPECT_TRUE(result.commands.empty());
  EXPECT_TRUE(result.standinCalls.empty());
  ASSERT_NE(result.FindChange("/etc/before"), nullptr);
}

TEST_F(SandboxTest, ServiceManagerIsOptional) {
  static const struct {
    bool start;
    const char* found;
  } cases[] = {{true, "yes\n"}, {false, "no\n"}};
  for (const auto& c : cases) {
    RunOptions options;
    options.startServiceManager = c.start;
    SandboxResult result = RunScript("pgrep -x service-manager >/dev/null && echo yes || echo no", options);
    EXPECT_EQ(result.stdoutText, c.found) << "startServiceManager=" << c.start;
  }
}

// A broken setup fails the test with the reason; it is never skipped.
TEST_F(SandboxTest, SandboxFailureFailsTheTest) {
  RunOptions options;
  options.workingDirectory = "/no/such/folder";
  SandboxResult result;
  const std::vector<std::string> argv = {"/bin/true"};
  EXPECT_NONFATAL_FAILURE(result = sandbox_.Run(argv, options), "does not exist");
  EXPECT_NE(result.sandboxError.find("/no/such/folder"), std::string::npos) << result.sandboxError;
}

}  // namespace
}  // namespace norv::test
