#include "driver/finish.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/entry.h"
#include "tests/driver/recording_platform.h"

namespace norv::upgrader {
namespace {

using Events = std::vector<std::string>;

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
      // Too short to hold "/tmp/": no process name, only the deletion.
      {"/", {kJournal, "sync", "unlink /", kWatchdog}},
      {"abcd", {kJournal, "sync", "unlink abcd", kWatchdog}},
      {"/tmp", {kJournal, "sync", "unlink /tmp", kWatchdog}},
      {"/tmp/", {kJournal, "sync", "run pkill -9 ", "unlink /tmp/", kWatchdog}},
      {"/tmp/wdfeed", {kJournal, "sync", "run pkill -9 wdfeed", "unlink /tmp/wdfeed", kWatchdog}},
      {"/tmp/w", {kJournal, "sync", "run pkill -9 w", "unlink /tmp/w", kWatchdog}},
      {"/tmp/wd feed", {kJournal, "sync", "run pkill -9 'wd feed'", "unlink /tmp/wd feed", kWatchdog}},
      {"/tmp/a'b", {kJournal, "sync", "run pkill -9 'a'\\''b'", "unlink /tmp/a'b", kWatchdog}},
      {"/tmp/x;reboot", {kJournal, "sync", "run pkill -9 'x;reboot'", "unlink /tmp/x;reboot", kWatchdog}},
      {"/tmp/$(reboot)", {kJournal, "sync", "run pkill -9 '$(reboot)'", "unlink /tmp/$(reboot)", kWatchdog}},
      {"/tmp/a\nb", {kJournal, "sync", "run pkill -9 'a\nb'", "unlink /tmp/a\nb", kWatchdog}},
      {longPath, {kJournal, "sync", "run pkill -9 " + longPath.substr(5), "unlink " + longPath, kWatchdog}},
  };
  for (const auto& c : cases) {
    for (int exitCode : {0, 1}) {
      test::RecordingPlatform platform;
      EXPECT_EQ(FinishUpgrade(platform, c.feeder, exitCode), exitCode);
      EXPECT_EQ(platform.events, c.events)
          << "feeder of " << c.feeder.size() << " characters: " << c.feeder.substr(0, 40);
      EXPECT_TRUE(platform.logs.empty());
    }
  }
}

TEST(PrepareDevice, RunsThePreparationInOrderAndStartsTheFeederInTheBackground) {
  const Events before = {
      "run touch /etc/upgrade_started",
      "run touch /tmp/ramdisk/quib-wait-during-startup",
      "sleep 1",
      "sync",
      "run pkill -SIGINT service-manager",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command, split over two lines
      "run find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud1700000*\" ! -name \"ud1699999*\" "
      "! -name \"ud1700001*\" -print0 | xargs -0 rm -rf",
  };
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
    test::RecordingPlatform platform(1700000123u);
    PrepareDevice(platform, c.feeder);
    Events expected = before;
    expected.push_back(c.start);
    EXPECT_EQ(platform.events, expected) << c.feeder.substr(0, 40);
  }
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
    test::RecordingPlatform platform;
    EXPECT_EQ(DriverMain(platform, c.args), 0);
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n"},
        {LOG_ERR, c.missing},
    };
    EXPECT_EQ(platform.logs, logs);
    EXPECT_EQ(platform.events, (Events{kJournal, "sync", kWatchdog}));
  }
}

}  // namespace
}  // namespace norv::upgrader
