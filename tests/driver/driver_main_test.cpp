// The whole run of fwpilot on a device held in memory: the preparation, the
// stages and the finish in one order, and what each kind of ending leaves in
// the run record and the exit status.
#include "driver/entry.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/purge_command.h"
#include "tests/driver/stage_scene.h"

namespace norv::upgrader {
namespace {

using Events = std::vector<std::string>;

int RunFwpilot(test::SceneDevice& device) {
  return DriverMain(device, {"/usr/sbin/fwpilot", "/tmp/wdfeed"}, UncheckedTrust);
}

// The preparation comes first and whole, then the stages begin with the
// measurement of the room; the finish comes last, and the run record
// written names the stage reached.
TEST(DriverMainRun, PreparesThenRunsTheStagesThenFinishes) {
  test::SceneDevice device;
  device.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
  EXPECT_EQ(RunFwpilot(device), 1);

  const Events preparation = {
      "write progress",
      "marker /etc/upgrade_started",
      "marker /tmp/ramdisk/quib-wait-during-startup",
      "sleep 1",
      "sync",
      "run pkill -SIGINT service-manager",
      "run " + PurgeCommand(1700000000u),
      "run /tmp/wdfeed &",
      "write progress",
      "sync",
      "free space /",
      "write progress",
      "list /tmp/ramdisk",
  };
  ASSERT_GE(device.events.size(), preparation.size());
  EXPECT_EQ(Events(device.events.begin(), device.events.begin() + static_cast<long>(preparation.size())), preparation);
  EXPECT_EQ(device.events.back(), "run watchdog /dev/watchdog -T 5");
  ASSERT_FALSE(device.logs.empty());
  EXPECT_EQ(device.logs.front(), std::make_pair(LOG_ERR, std::string("Upg: V0.0.1: Beginning upgrade\n")));
  EXPECT_TRUE(device.Exists("/etc/upgrade_started"));
  EXPECT_TRUE(device.Exists("/tmp/treemend"));
  ASSERT_EQ(device.runRecords.size(), 1u);
  const std::string& document = device.runRecords.front();
  EXPECT_NE(document.find("\"stage\":\"complete\""), std::string::npos) << document;
  EXPECT_NE(document.find("\"exit_status\":1"), std::string::npos) << document;
  EXPECT_NE(document.find("\"upgraded\":true"), std::string::npos) << document;
}

// Each way a run ends early: its status, the stage and reason in the record,
// and that the finish still ran.
struct EndingCase {
  const char* name;
  std::function<void(test::SceneDevice&)> scene;
  int status;
  const char* stage;
  const char* reason;
};

class DriverMainEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(DriverMainEndingTest, RecordsWhereAndWhyTheRunEnded) {
  const EndingCase& c = GetParam();
  test::SceneDevice device;
  c.scene(device);
  EXPECT_EQ(RunFwpilot(device), c.status);
  ASSERT_EQ(device.runRecords.size(), 1u);
  const std::string& document = device.runRecords.front();
  EXPECT_NE(document.find(std::string("\"stage\":\"") + c.stage + "\""), std::string::npos) << document;
  EXPECT_NE(document.find(std::string("\"reason\":\"") + c.reason + "\""), std::string::npos) << document;
  EXPECT_TRUE(device.Logged(LOG_ERR, std::string(c.reason) + "\n"));
  EXPECT_EQ(device.events.back(), "run watchdog /dev/watchdog -T 5");
  EXPECT_TRUE(device.Exists("/etc/upgrade_started")) << "only a validated upgrade removes the marker";
}

INSTANTIATE_TEST_SUITE_P(Endings, DriverMainEndingTest,
                         ::testing::Values(EndingCase{"NoUpload", [](test::SceneDevice&) {}, 0, "locate",
                                                      "Unable to locate upgrade file"},
                                           EndingCase{"NoRoom",
                                                      [](test::SceneDevice& d) {
                                                        d.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
                                                        d.freeSpace = test::kRequiredSpace - 1;
                                                      },
                                                      0, "space", "Unable to sufficiently cleanup the OS"},
                                           EndingCase{"StopSignalDuringThePurge",
                                                      [](test::SceneDevice& d) {
                                                        d.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
                                                        d.signalDuring = PurgeCommand(1700000000u);
                                                        d.signalNumber = 1;
                                                      },
                                                      0, "preparation", "Upgrade interrupted by signal 1"},
                                           EndingCase{"ValidatorFails",
                                                      [](test::SceneDevice& d) {
                                                        d.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
                                                        d.commandStatus["/tmp/treemend /tmp/filesystem.db"] = 1 << 8;
                                                      },
                                                      1, "complete", "Filesystem validator failed with status 1"}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::upgrader
