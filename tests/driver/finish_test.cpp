#include "driver/finish.h"

#include <signal.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"
#include "driver/entry.h"
#include "driver/interruption.h"
#include "tests/support/memory_device.h"

namespace norv::upgrader {
namespace {

using Events = std::vector<std::string>;

// Events carry the prefix "run " before the command line; signalDuring takes the command line
// without it.
const std::string kJournal = "run journalctl --flush";
const std::string kWatchdog = "run watchdog /dev/watchdog -T 5";

TEST(FinishUpgrade, ComposesTheClosingStepsForEveryKindOfFeederPath) {
  const std::string longPath = "/tmp/" + std::string(100000, 'w');
  const struct {
    std::string feeder;
    Events events;
  } cases[] = {
      // No feeder was started: nothing to kill or delete.
      {"", {kJournal, "sync", kWatchdog}},
      // Not a feeder path: no process name, and nothing is deleted.
      {"/", {kJournal, "sync", kWatchdog}},
      {"abcd", {kJournal, "sync", kWatchdog}},
      {"/tmp", {kJournal, "sync", kWatchdog}},
      {"/tmp/", {kJournal, "sync", kWatchdog}},
      {"/tmp/-uroot", {kJournal, "sync", kWatchdog}},
      {"/tmp/..", {kJournal, "sync", kWatchdog}},
      {"/tmp/a/b", {kJournal, "sync", kWatchdog}},
      {"/etc/hostname", {kJournal, "sync", kWatchdog}},
      {"/tmp/wdfeed", {kJournal, "sync", "run pkill -9 -x wdfeed", "unlink /tmp/wdfeed", kWatchdog}},
      {"/tmp/w", {kJournal, "sync", "run pkill -9 -x w", "unlink /tmp/w", kWatchdog}},
      {"/tmp/wd feed", {kJournal, "sync", "run pkill -9 -x 'wd feed'", "unlink /tmp/wd feed", kWatchdog}},
      {"/tmp/a'b", {kJournal, "sync", "run pkill -9 -x 'a'\\''b'", "unlink /tmp/a'b", kWatchdog}},
      {"/tmp/x;reboot", {kJournal, "sync", "run pkill -9 -x 'x;reboot'", "unlink /tmp/x;reboot", kWatchdog}},
      {"/tmp/$(reboot)", {kJournal, "sync", "run pkill -9 -x '\\$\\(reboot\\)'", "unlink /tmp/$(reboot)", kWatchdog}},
      {"/tmp/a\nb", {kJournal, "sync", "run pkill -9 -x 'a\nb'", "unlink /tmp/a\nb", kWatchdog}},
      {longPath, {kJournal, "sync", "run pkill -9 -x " + longPath.substr(5, 15), "unlink " + longPath, kWatchdog}},
  };
  for (const auto& c : cases) {
    for (int exitCode : {0, 1}) {
      test::MemoryDevice platform;
      EXPECT_EQ(FinishUpgrade(platform, c.feeder, exitCode), exitCode);
      EXPECT_EQ(platform.events, c.events)
          << "feeder of " << c.feeder.size() << " characters: " << c.feeder.substr(0, 40);
      EXPECT_TRUE(platform.logs.empty());
    }
  }
}

// A stop signal during the finish changes nothing: every closing step runs.
TEST(FinishUpgrade, RunsToItsEndWhateverSignalArrives) {
  for (const char* during : {"journalctl --flush", "pkill -9 -x wdfeed", "watchdog /dev/watchdog -T 5"}) {
    test::MemoryDevice platform;
    platform.signalDuring = during;
    platform.signalNumber = SIGTERM;
    EXPECT_EQ(FinishUpgrade(platform, "/tmp/wdfeed", 1), 1);
    EXPECT_EQ(platform.events, (Events{kJournal, "sync", "run pkill -9 -x wdfeed", "unlink /tmp/wdfeed", kWatchdog}))
        << during;
  }
}

// The names to keep come from the clock without its last three digits: 1700000123 gives 1700000,
// and its neighbours 1699999 and 1700001 are kept as well. That spares names stamped from
// 1699999000 to 1700001999, so a folder made just before or after a change of the prefix is not
// purged.
const std::string kPurgeAtNow =
    "find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud1700000*\" ! -name \"ud1699999*\" "
    "! -name \"ud1700001*\" -print0 | xargs -0 rm -rf";

// The order matters to the signal test below, which counts how many of these events ran.
const Events kBeforeFeederStart = {
    "marker /etc/upgrade_started",
    "marker /tmp/ramdisk/quib-wait-during-startup",
    "sleep 1",
    "sync",
    "run pkill -SIGINT service-manager",
    "run " + kPurgeAtNow,
};

TEST(PrepareDevice, RunsThePreparationInOrderAndStartsTheFeederInTheBackground) {
  const std::string longPath = "/tmp/" + std::string(100000, 'w');
  const struct {
    std::string feeder;
    std::string start;
  } cases[] = {
      {"/tmp/wdfeed", "run /tmp/wdfeed &"},
      {"", "run  &"},
      {"/tmp", "run /tmp &"},
      {"/tmp/wd feed", "run '/tmp/wd feed' &"},
      {"/tmp/x;reboot", "run '/tmp/x;reboot' &"},
      {longPath, "run " + longPath + " &"},
  };
  for (const auto& c : cases) {
    test::MemoryDevice platform(1700000123u);
    EXPECT_TRUE(PrepareDevice(platform, c.feeder));
    Events expected = kBeforeFeederStart;
    expected.push_back(c.start);
    EXPECT_EQ(platform.events, expected) << c.feeder.substr(0, 40);
    EXPECT_TRUE(platform.logs.empty());
  }
}

// The markers are made by the program itself; one it cannot make is
// reported, and the preparation goes on.
TEST(PrepareDevice, ReportsAMarkerItCannotCreateAndGoesOn) {
  test::MemoryDevice platform(1700000123u);
  platform.markerFailures["/etc/upgrade_started"] = "it is a symbolic link";
  platform.markerFailures["/tmp/ramdisk/quib-wait-during-startup"] = "it is not a regular file";
  EXPECT_TRUE(PrepareDevice(platform, "/tmp/wdfeed"));
  Events expected = kBeforeFeederStart;
  expected.push_back("run /tmp/wdfeed &");
  EXPECT_EQ(platform.events, expected);
  const std::vector<std::pair<int, std::string>> logs = {
      {LOG_ERR, "Unable to create marker /etc/upgrade_started: it is a symbolic link\n"},
      {LOG_ERR, "Unable to create marker /tmp/ramdisk/quib-wait-during-startup: it is not a regular file\n"},
  };
  EXPECT_EQ(platform.logs, logs);
}

// A stop signal lets the command that runs finish and starts nothing after it.
TEST(PrepareDevice, StopsAfterTheCommandDuringWhichASignalArrived) {
  const struct {
    std::string during;  // "" for a signal that arrived before the preparation
    size_t eventsRun;    // of kBeforeFeederStart and the feeder's start
  } cases[] = {
      {"", 4},
      {"pkill -SIGINT service-manager", 5},
      {kPurgeAtNow, 6},
      {"/tmp/wdfeed &", 7},
  };
  Events all = kBeforeFeederStart;
  all.push_back("run /tmp/wdfeed &");
  for (const auto& c : cases) {
    for (int signalNumber : {SIGHUP, SIGTERM, SIGINT}) {
      test::MemoryDevice platform(1700000123u);
      if (c.during.empty()) {
        platform.RaiseStopSignal(signalNumber);
      }
      platform.signalDuring = c.during;
      platform.signalNumber = signalNumber;
      EXPECT_FALSE(PrepareDevice(platform, "/tmp/wdfeed")) << c.during;
      EXPECT_EQ(platform.events, Events(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.eventsRun)))
          << c.during;
    }
  }
}

TEST(FinishInterrupted, LogsTheSignalAndFinishesAsAnEarlyStop) {
  test::MemoryDevice platform;
  platform.RaiseStopSignal(SIGHUP);
  RunRecord record;
  EXPECT_EQ(FinishInterrupted(platform, "/tmp/wdfeed", record), 0);
  EXPECT_EQ(platform.logs, (std::vector<std::pair<int, std::string>>{{LOG_ERR, "Upgrade interrupted by signal 1\n"}}));
  EXPECT_EQ(platform.events, (Events{kJournal, "run record", "remove progress", "sync", "run pkill -9 -x wdfeed",
                                     "unlink /tmp/wdfeed", kWatchdog}));
  EXPECT_EQ(record.reason, "Upgrade interrupted by signal 1");
}

TEST(DriverMain, WithoutAFeederOnlyLogsAndFinishes) {
  static const struct {
    std::vector<std::string> args;
    const char* missing;
  } cases[] = {
      {{"fwpilot"}, "fwpilot: No watchdog provided\n"},
      {{"/usr/sbin/fwpilot"}, "/usr/sbin/fwpilot: No watchdog provided\n"},
      {{}, ": No watchdog provided\n"},
  };
  for (const auto& c : cases) {
    test::MemoryDevice platform;
    EXPECT_EQ(DriverMain(platform, c.args), 0);
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n"},
        {LOG_ERR, c.missing},
    };
    EXPECT_EQ(platform.logs, logs);
    EXPECT_EQ(platform.events, (Events{kJournal, "sync", kWatchdog}));
  }
}

// --help and --version only print: no syslog, no command, no marker. A stop
// signal raised beforehand keeps a broken check from going on into the run.
TEST(DriverMain, HelpAndVersionOnlyPrint) {
  const std::string versionLine = std::string("fwpilot ") + kProductVersion;
  const struct {
    const char* argument;
    const char* firstLine;
  } cases[] = {
      {"--help", "Usage: /tmp/fwpilot /tmp/FEEDER"},
      {"--version", versionLine.c_str()},
  };
  for (const auto& c : cases) {
    test::MemoryDevice platform;
    platform.RaiseStopSignal(SIGTERM);
    EXPECT_EQ(DriverMain(platform, {"/tmp/fwpilot", c.argument, "/tmp/wdfeed"}), 0);
    ASSERT_FALSE(platform.printed.empty()) << c.argument;
    EXPECT_EQ(platform.printed[0], c.firstLine);
    EXPECT_TRUE(platform.logs.empty()) << c.argument;
    EXPECT_TRUE(platform.events.empty()) << c.argument;
  }
}

TEST(DriverMain, AnInvalidFeederIsReportedLikeAMissingOne) {
  static const struct {
    std::string argument;
    std::string shown;
  } cases[] = {
      {"/tmp/-uroot", "/tmp/-uroot"},
      {"/etc/hostname", "/etc/hostname"},
      {"", ""},
      {"/tmp/", "/tmp/"},
      {"/tmp/..", "/tmp/.."},
      {"/tmp/a/b", "/tmp/a/b"},
      {"-h", "-h"},
      {"/tmp/x/$(reboot)", "'/tmp/x/$(reboot)'"},
      {"/tmp/a\nb/c", "'/tmp/a\nb/c'"},
  };
  for (const auto& c : cases) {
    test::MemoryDevice platform;
    platform.RaiseStopSignal(SIGTERM);
    EXPECT_EQ(DriverMain(platform, {"fwpilot", c.argument}), 0);
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n"},
        {LOG_ERR, "fwpilot: Invalid watchdog feeder " + c.shown + "\n"},
    };
    EXPECT_EQ(platform.logs, logs) << c.argument;
    EXPECT_EQ(platform.events, (Events{kJournal, "sync", kWatchdog})) << c.argument;
    EXPECT_TRUE(platform.printed.empty());
  }
}

}  // namespace
}  // namespace norv::upgrader
