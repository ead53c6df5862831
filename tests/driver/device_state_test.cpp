// What the device shows of its runs besides the run record: the record of
// what a successful run installed, the progress file while a run goes on,
// and the status reader over both.
#include <syslog.h>

#include <csignal>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_check.h"
#include "driver/installed_record.h"
#include "driver/stages.h"
#include "driver/status_command.h"
#include "tests/driver/stage_scene.h"

namespace norv::upgrader {
namespace {

const std::string kDigest(64, 'a');
const std::string kValidatorResult =
    R"({"format_version":2,"stage":"finished","produced_state":")" + kDigest + R"(","needed_state":null})";

// A member of a document as its JSON text, "(none)" when missing.
std::string Member(const std::string& document, const std::string& key) {
  std::string value;
  return io::FindJsonMember(document, key, value) ? value : "(none)";
}

class DeviceStateTest : public ::testing::Test {
 protected:
  DeviceStateTest() { device.AddFile("/tmp/ramdisk/ud1", test::ScenePackage()); }
  int Run() { return RunUpgradeStages(device, "/tmp/wdfeed", record, UncheckedTrust); }

  std::vector<std::string> ProgressStages() const {
    std::vector<std::string> stages;
    for (const auto& [file, text] : device.stateWrites) {
      if (file == StateFile::kProgress) {
        EXPECT_TRUE(io::IsJsonObject(text)) << text;
        EXPECT_EQ(Member(text, "pid"), std::to_string(test::MemoryDevice::kProcessId));
        stages.push_back(Member(text, "stage"));
      }
    }
    return stages;
  }

  test::SceneDevice device;
  RunRecord record;
};

TEST_F(DeviceStateTest, ASuccessfulRunRecordsWhatItInstalled) {
  device.privateFiles["result.json"] = kValidatorResult;
  ASSERT_EQ(Run(), 1);
  ASSERT_EQ(device.stateFiles.count(StateFile::kInstalled), 1u);
  const std::string& installed = device.stateFiles[StateFile::kInstalled];
  EXPECT_TRUE(io::IsJsonObject(installed)) << installed;
  EXPECT_EQ(Member(installed, "format"), "1");
  EXPECT_EQ(Member(installed, "state"), "\"" + kDigest + "\"");
  EXPECT_EQ(Member(installed, "package"),
            R"({"name":"ud1","folder":"/tmp/ramdisk/","size":)" + std::to_string(test::ScenePackage().size()) + "}");
  EXPECT_EQ(Member(installed, "signature"), "\"unsigned\"");
  EXPECT_EQ(Member(installed, "compatible"), "null");
  EXPECT_EQ(Member(installed, "time"), "\"2023-11-14T22:13:20Z\"");
}

// Only a digest of the expected form is taken from the validator's result.
TEST(ProducedStateTest, TakesOnlyADigestOfTheRightForm) {
  const std::string upper(64, 'A');
  const struct {
    std::string result;
    std::string digest;  // "": none
  } cases[] = {
      {kValidatorResult, kDigest},
      {R"({"produced_state":null})", ""},
      {R"({"produced_state":")" + upper + R"("})", ""},
      {R"({"produced_state":")" + kDigest.substr(1) + R"("})", ""},
      {R"({"produced_state":7})", ""},
      {R"({"nested":{"produced_state":")" + kDigest + R"("}})", ""},
      {R"({"produced_state":")" + kDigest + R"(")", ""},  // not a whole object
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string digest = "unchanged";
    EXPECT_EQ(ProducedState(c.result, digest), !c.digest.empty()) << c.result;
    EXPECT_EQ(digest, c.digest.empty() ? "unchanged" : c.digest) << c.result;
  }
  // The document then says null.
  RunRecord record;
  record.validatorResult = cases[2].result;
  EXPECT_EQ(Member(InstalledDocument(record, "", 0), "state"), "null");
}

// A run that did not bring the device up to date leaves installed.json as
// it stood; once the marker is gone, a stop signal does not keep it from
// being written.
TEST_F(DeviceStateTest, OnlyARunThatRemovedTheMarkerRecordsWhatItInstalled) {
  const struct {
    const char* name;
    const char* failing;       // this command fails with status 1, or nullptr
    const char* signalDuring;  // a stop signal comes while this command runs, or nullptr
    bool written;
  } cases[] = {
      {"validator failed", "/tmp/treemend /tmp/filesystem.db", nullptr, false},
      {"signal during the validator", nullptr, "/tmp/treemend /tmp/filesystem.db", false},
      {"signal during the marker's removal", nullptr, "rm /etc/upgrade_started", true},
      {"success", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SceneDevice scene;
    scene.AddFile("/tmp/ramdisk/ud1", test::ScenePackage());
    scene.stateFiles[StateFile::kInstalled] = "{\"before\":true}";
    if (c.failing != nullptr) {
      scene.commandStatus[c.failing] = 1 << 8;
    }
    if (c.signalDuring != nullptr) {
      scene.signalDuring = c.signalDuring;
      scene.signalNumber = SIGTERM;
    }
    RunRecord run;
    (void)RunUpgradeStages(scene, "/tmp/wdfeed", run, UncheckedTrust);
    EXPECT_EQ(scene.EventsStartingWith("write installed").size(), c.written ? 1u : 0u);
    EXPECT_EQ(scene.stateFiles[StateFile::kInstalled] == "{\"before\":true}", !c.written);
  }
}

TEST_F(DeviceStateTest, AnInstalledRecordThatCannotBeWrittenIsLogged) {
  device.stateFailures[StateFile::kInstalled] = "/var/lib/fwpilot/installed.json: Read-only file system";
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(device.Logged(
      LOG_ERR, "Unable to record what was installed: /var/lib/fwpilot/installed.json: Read-only file system\n"));
  EXPECT_TRUE(record.upgraded);
}

// Every stage change shows in the progress file, in order, and the file
// is gone once the run is over, whether it went to its end or stopped.
TEST_F(DeviceStateTest, TheProgressFileFollowsTheStagesAndGoesAtTheEnd) {
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(ProgressStages(), (std::vector<std::string>{"\"space\"", "\"locate\"", "\"unpack\"", "\"validator\"",
                                                        "\"closing\"", "\"complete\""}));
  EXPECT_EQ(device.stateFiles.count(StateFile::kProgress), 0u);
  const std::vector<std::string> order = device.EventsStartingWith("r");  // run ..., remove ...
  const auto record = std::find(order.begin(), order.end(), "run record");
  ASSERT_NE(record, order.end());
  ASSERT_NE(record + 1, order.end());
  EXPECT_EQ(*(record + 1), "remove progress");
}

TEST_F(DeviceStateTest, AnEarlyStopAlsoRemovesTheProgressFile) {
  device.Unlink("/tmp/ramdisk/ud1");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(ProgressStages(), (std::vector<std::string>{"\"space\"", "\"locate\""}));
  EXPECT_EQ(device.stateFiles.count(StateFile::kProgress), 0u);
}

// A progress file that cannot be written is said once and changes nothing.
TEST_F(DeviceStateTest, AnUnwritableProgressFileIsSaidOnce) {
  device.stateFailures[StateFile::kProgress] = "/run/fwpilot/progress.json: No space left on device";
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(record.upgraded);
  size_t said = 0;
  for (const auto& [priority, message] : device.logs) {
    said += message == "Progress not shown: /run/fwpilot/progress.json: No space left on device\n" ? 1 : 0;
    EXPECT_TRUE(priority != LOG_WARNING || message.rfind("Progress", 0) == 0 || message.rfind("Authenticity", 0) == 0)
        << message;
  }
  EXPECT_EQ(said, 1u);
}

// fwpilot --status over each combination of the files it reads.
TEST(StatusTest, ShowsTheRunGoingOnOrTheLastRunAndWhatIsInstalled) {
  const std::string progress = R"({"format":1,"pid":77,"stage":"validator","package":{"name":"ud9","folder":)"
                               R"("/tmp/ramdisk/","size":10},"start":"2023-11-14T22:13:20Z","updated":"x"})";
  const std::string repairing =
      R"({"format":2,"pid":77,"stage":"validator","package":null,"start":"2023-11-14T22:13:20Z","updated":"x",)"
      R"("validator":{"stage":"repair","entries_done":1711,"entries_total":3002,"bytes_done":19260,)"
      R"("bytes_total":33890}})";
  const std::string record = R"({"format":1,"end":"2023-11-14T22:15:23Z","package":null,"stage":"locate",)"
                             R"("upgraded":false,"reason":"Unable to locate upgrade file"})";
  const std::string installed =
      R"({"format":1,"time":"2023-11-14T22:10:00Z","state":")" + kDigest +
      R"(","package":{"name":"ud5","folder":"/tmp/","size":3},"sha256":null,)"
      R"("signature":{"version":4,"key_id":"beef","algorithm":"Ed25519"},"compatible":"gw-200"})";
  const std::string kInstalledLines =
      "Installed 2023-11-14T22:10:00Z: package ud5, signed version 4 by key beef, product gw-200\n"
      "State " +
      kDigest + ", package SHA-256 null\n";
  const struct {
    const char* name;
    const std::string* progress;  // the progress file, nullptr: none
    bool running;                 // the progress file's process still runs
    bool record;
    bool installed;
    std::string lines;
    std::string json;
  } cases[] = {
      {"nothing", nullptr, false, false, false, "No upgrade running; no run recorded.\nInstalled: nothing recorded.\n",
       R"({"running":false,"progress":null,"last_run":null,"installed":null})"},
      {"record and installed", nullptr, false, true, true,
       "No upgrade running. Last run ended 2023-11-14T22:15:23Z at stage locate, package none, not upgraded: "
       "Unable to locate upgrade file\n" +
           kInstalledLines,
       R"({"running":false,"progress":null,"last_run":)" + record + R"(,"installed":)" + installed + "}"},
      {"running", &progress, true, true, false,
       "Upgrade running since 2023-11-14T22:13:20Z: stage validator, package ud9\nInstalled: nothing recorded.\n",
       R"({"running":true,"progress":)" + progress + R"(,"last_run":null,"installed":null})"},
      {"repairing", &repairing, true, false, false,
       "Upgrade running since 2023-11-14T22:13:20Z: stage validator, package none; validator repair: entries 1711 "
       "of 3002, bytes 19260 of 33890\nInstalled: nothing recorded.\n",
       R"({"running":true,"progress":)" + repairing + R"(,"last_run":null,"installed":null})"},
      {"left by a run that died", &progress, false, true, false,
       "No upgrade running. Last run ended 2023-11-14T22:15:23Z at stage locate, package none, not upgraded: "
       "Unable to locate upgrade file\nInstalled: nothing recorded.\n",
       R"({"running":false,"progress":null,"last_run":)" + record + R"(,"installed":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool json : {false, true}) {
      test::MemoryDevice device;
      if (c.progress != nullptr) {
        device.stateFiles[StateFile::kProgress] = *c.progress;
      }
      if (c.running) {
        device.runningProcesses.insert(77);
      }
      if (c.record) {
        device.stateFiles[StateFile::kRunRecord] = record + "\n";
      }
      if (c.installed) {
        device.stateFiles[StateFile::kInstalled] = installed;
      }
      EXPECT_EQ(ShowStatus(device, json), 0);
      std::string printed;
      for (const std::string& line : device.printed) {
        printed += line + "\n";
      }
      EXPECT_EQ(printed, json ? c.json + "\n" : c.lines);
      if (json) {
        EXPECT_TRUE(io::IsJsonObject(printed));
      }
      // It only reads.
      EXPECT_TRUE(device.stateWrites.empty());
      EXPECT_TRUE(device.commands.empty());
    }
  }
}

// A file that is not one JSON object within the limit counts as none.
TEST(StatusTest, AFileThatIsNoDocumentCountsAsNone) {
  for (const std::string& content :
       {std::string("{\"stage\":"), std::string("[1]"), "{\"x\":\"" + std::string(kStatusFileLimit, 'y') + "\"}"}) {
    test::MemoryDevice device;
    device.stateFiles[StateFile::kRunRecord] = content;
    device.stateFiles[StateFile::kInstalled] = content;
    EXPECT_EQ(ShowStatus(device, true), 0);
    ASSERT_EQ(device.printed.size(), 1u);
    EXPECT_EQ(device.printed[0], R"({"running":false,"progress":null,"last_run":null,"installed":null})")
        << content.substr(0, 20);
  }
}

}  // namespace
}  // namespace norv::upgrader
