// The run record: what the finish routine writes for each way a run ends,
// and the validator's result document that goes into it.
#include "driver/run_record.h"

#include <signal.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json_check.h"
#include "common/version.h"
#include "driver/entry.h"
#include "driver/finish.h"
#include "driver/validator_run.h"
#include "tests/support/memory_device.h"

namespace norv::upgrader {
namespace {

using Events = std::vector<std::string>;
using Logs = std::vector<std::pair<int, std::string>>;

constexpr uint32_t kStart = 1700000123;  // 2023-11-14T22:15:23Z
const std::string kFolder = "/tmp/ramdisk/.result.fwpilot-AbC123";
const std::string kValidatorRun =
    "run TREEMEND_RESULT_FILE=" + kFolder + "/result.json TREEMEND_PROGRESS_FD=pipe /tmp/treemend /tmp/filesystem.db";

// The rows cover the epoch, the leap day of 2000 (a century year that is a leap year because 400
// divides it), the first second that needs 32 bits, and the largest uint32_t.
TEST(UtcTimestamp, WritesIso8601InUtc) {
  static const struct {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},           {kStart, "2023-11-14T22:15:23Z"},
      {951782400, "2000-02-29T00:00:00Z"},   {2147483648u, "2038-01-19T03:14:08Z"},  // past the 31-bit end
      {4294967295u, "2106-02-07T06:28:15Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UtcTimestamp(c.seconds), c.text) << c.seconds;
  }
}

// The whole document for a complete run, member by member, and for an early
// stop with nothing known beyond the stage and the reason.
TEST(FinishUpgrade, WritesTheRunRecordOnceTheJournalIsFlushed) {
  RunRecord complete;
  complete.start = kStart - 65;
  complete.stage = DriverStage::kComplete;
  complete.packagePath = "/tmp/ramdisk//ud1700000123";
  complete.packageSize = 5368709120u;  // beyond 32 bits
  complete.validatorStatus = 0;
  complete.validatorResult = R"({"counts":{"files":3},"unrepaired":[]})";
  complete.upgraded = true;
  complete.trustDecided = true;
  complete.signature = PackageSignature{"Ed25519", std::string(64, 'a'), 18446744073709551615u, ""};
  complete.versionRecord = VersionRecord::kWritten;
  complete.space = SpaceMeasure{4294967295u, 26214400};
  NoteCandidate(complete, Candidate{"/tmp/ramdisk//udbad", 12, false,
                                    PassedOver{kPassedInvalid, "not a valid package: Header MD5 check failed"}});
  NoteCandidate(complete, Candidate{"/tmp/ramdisk//ud\"q", std::nullopt, false,
                                    PassedOver{kPassedNotRegular, "not a regular file that can be read"}});
  NoteCandidate(complete, Candidate{"/tmp/ramdisk//ud1700000123", 5368709120u, true, PassedOver{}});

  RunRecord stopped;
  stopped.start = kStart;
  stopped.stage = DriverStage::kLocate;
  stopped.reason = "Unable to locate upgrade file";

  // Stopped because the version record could not be written.
  RunRecord unrecorded = complete;
  unrecorded.stage = DriverStage::kUnpack;
  unrecorded.validatorStatus.reset();
  unrecorded.validatorResult.clear();
  unrecorded.upgraded = false;
  unrecorded.reason = "Unable to record installed version 7, nothing is installed: v: Read-only file system";
  unrecorded.signature = PackageSignature{"RSA-PSS SHA-256", std::string(64, 'b'), 7, ""};
  unrecorded.versionRecord = VersionRecord::kFailed;
  unrecorded.candidates.clear();
  unrecorded.space.reset();

  // The validator said why it stopped; its text and code are lifted out.
  RunRecord refused = stopped;
  refused.stage = DriverStage::kComplete;
  refused.reason = "Filesystem validator failed with status 1";
  refused.validatorStatus = 1;
  refused.validatorResult = R"({"error":"Not enough free space to update file system","error_code":"no-space",)"
                            R"("space":{"free":10,"required":20}})";

  RunRecord unchecked = stopped;
  unchecked.stage = DriverStage::kUnpack;
  unchecked.trustDecided = true;
  unchecked.reason = "Unable to parse file: Header MD5 check failed";

  const std::string version = kProductVersion;
  const struct {
    const char* name;
    const RunRecord& record;
    int exitCode;
    std::string document;
  } cases[] = {
      {"complete", complete, 1,
       R"({"format":3,"version":")" + version +
           R"(","start":"2023-11-14T22:14:18Z","end":"2023-11-14T22:15:23Z",)"
           R"("package":{"name":"ud1700000123","folder":"/tmp/ramdisk/","size":5368709120},"stage":"complete",)"
           R"("exit_status":1,"upgraded":true,"reason":null,"validator_status":0,)"
           R"("validator":{"counts":{"files":3},"unrepaired":[]},)"
           R"("signature":{"algorithm":"Ed25519","key_id":")" +
           std::string(64, 'a') +
           R"(","version":18446744073709551615},"version_record":"written",)"
           R"("candidates":[{"name":"udbad","folder":"/tmp/ramdisk/","size":12,"chosen":false,)"
           R"("code":"invalid_package","reason":"not a valid package: Header MD5 check failed"},)"
           R"({"name":"ud\"q","folder":"/tmp/ramdisk/","size":null,"chosen":false,)"
           R"("code":"not_regular_file","reason":"not a regular file that can be read"},)"
           R"({"name":"ud1700000123","folder":"/tmp/ramdisk/","size":5368709120,"chosen":true,)"
           R"("code":null,"reason":null}],"candidates_omitted":0,)"
           R"("space":{"free":4294967295,"required":26214400},"error":null,"error_code":null})"
           "\n"},
      {"early stop", stopped, 0,
       R"({"format":3,"version":")" + version +
           R"(","start":"2023-11-14T22:15:23Z","end":"2023-11-14T22:15:23Z","package":null,"stage":"locate",)"
           R"("exit_status":0,"upgraded":false,"reason":"Unable to locate upgrade file","validator_status":null,)"
           R"("validator":null,"signature":null,"version_record":null)"
           R"(,"candidates":[],"candidates_omitted":0,"space":null,"error":null,"error_code":null})"
           "\n"},
      {"version record failed", unrecorded, 0,
       R"({"format":3,"version":")" + version +
           R"(","start":"2023-11-14T22:14:18Z","end":"2023-11-14T22:15:23Z",)"
           R"("package":{"name":"ud1700000123","folder":"/tmp/ramdisk/","size":5368709120},"stage":"unpack",)"
           R"("exit_status":0,"upgraded":false,)"
           R"("reason":"Unable to record installed version 7, nothing is installed: v: Read-only file system",)"
           R"("validator_status":null,"validator":null,)"
           R"("signature":{"algorithm":"RSA-PSS SHA-256","key_id":")" +
           std::string(64, 'b') +
           R"(","version":7},"version_record":"failed")"
           R"(,"candidates":[],"candidates_omitted":0,"space":null,"error":null,"error_code":null})"
           "\n"},
      {"unchecked", unchecked, 0,
       R"({"format":3,"version":")" + version +
           R"(","start":"2023-11-14T22:15:23Z","end":"2023-11-14T22:15:23Z","package":null,"stage":"unpack",)"
           R"("exit_status":0,"upgraded":false,"reason":"Unable to parse file: Header MD5 check failed",)"
           R"("validator_status":null,"validator":null,"signature":"unsigned","version_record":null)"
           R"(,"candidates":[],"candidates_omitted":0,"space":null,"error":null,"error_code":null})"
           "\n"},
      {"validator refused", refused, 1,
       R"({"format":3,"version":")" + version +
           R"(","start":"2023-11-14T22:15:23Z","end":"2023-11-14T22:15:23Z","package":null,"stage":"complete",)"
           R"("exit_status":1,"upgraded":false,"reason":"Filesystem validator failed with status 1",)"
           R"("validator_status":1,"validator":{"error":"Not enough free space to update file system",)"
           R"("error_code":"no-space","space":{"free":10,"required":20}},"signature":null,"version_record":null,)"
           R"("candidates":[],"candidates_omitted":0,"space":null,)"
           R"("error":"Not enough free space to update file system","error_code":"no-space"})"
           "\n"},
  };
  for (const auto& c : cases) {
    test::MemoryDevice platform(kStart);
    EXPECT_EQ(FinishUpgrade(platform, "/tmp/wdfeed", c.exitCode, c.record), c.exitCode);
    EXPECT_EQ(platform.events,
              (Events{"run journalctl --flush", "run record", "remove progress", "sync", "run pkill -9 -x wdfeed",
                      "unlink /tmp/wdfeed", "run watchdog /dev/watchdog -T 5"}))
        << c.name;
    ASSERT_EQ(platform.runRecords.size(), 1u) << c.name;
    EXPECT_EQ(platform.runRecords[0], c.document) << c.name;
    EXPECT_TRUE(io::IsJsonObject(platform.runRecords[0])) << c.name;
    EXPECT_TRUE(platform.logs.empty()) << c.name;
  }
}

// A run that looks at more candidates than a record lists keeps the first
// ones, in order, and counts the rest.
TEST(RunRecordCandidates, AreCappedWithACountOfTheRest) {
  RunRecord record;
  for (size_t i = 0; i < kRecordedCandidates + 5; ++i) {
    NoteCandidate(record, Candidate{"/tmp//ud" + std::to_string(i), i, false, PassedOver{kPassedInvalid, "bad"}});
  }
  ASSERT_EQ(record.candidates.size(), kRecordedCandidates);
  EXPECT_EQ(record.candidates.front().path, "/tmp//ud0");
  EXPECT_EQ(record.candidates.back().path, "/tmp//ud" + std::to_string(kRecordedCandidates - 1));
  EXPECT_EQ(record.candidatesOmitted, 5u);
  const std::string document = RunRecordDocument(record, kStart, 0);
  EXPECT_TRUE(io::IsJsonObject(document));
  std::string omitted;
  ASSERT_TRUE(io::FindJsonMember(document, "candidates_omitted", omitted));
  EXPECT_EQ(omitted, "5");
}

TEST(FinishUpgrade, ARecordThatCannotBeWrittenIsLoggedAndTheFinishGoesOn) {
  test::MemoryDevice platform(kStart);
  platform.recordFailure = "/var/lib/fwpilot/last-run.json: No space left on device";
  EXPECT_EQ(FinishUpgrade(platform, "/tmp/wdfeed", 1, RunRecord{}), 1);
  EXPECT_EQ(platform.logs,
            (Logs{{LOG_ERR, "Unable to write run record /var/lib/fwpilot/last-run.json: No space left on device\n"}}));
  EXPECT_EQ(platform.events,
            (Events{"run journalctl --flush", "run record", "remove progress", "sync", "run pkill -9 -x wdfeed",
                    "unlink /tmp/wdfeed", "run watchdog /dev/watchdog -T 5"}));
}

// A run stopped by a signal during its preparation records that stage and
// the signal; the preparation does not go on.
TEST(DriverMain, RecordsARunInterruptedDuringThePreparation) {
  test::MemoryDevice platform(kStart);
  platform.signalDuring = "pkill -SIGINT service-manager";
  platform.signalNumber = SIGTERM;
  EXPECT_EQ(DriverMain(platform, {"fwpilot", "/tmp/wdfeed"}), 0);
  ASSERT_EQ(platform.runRecords.size(), 1u);
  const std::string& document = platform.runRecords[0];
  EXPECT_NE(document.find(R"("stage":"preparation","exit_status":0,"upgraded":false,)"
                          R"("reason":"Upgrade interrupted by signal 15","validator_status":null)"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find(R"("start":"2023-11-14T22:15:23Z")"), std::string::npos) << document;
}

// What the validator leaves in its result file reaches the record only as
// a JSON object within the limit; the folder goes in every case.
TEST(RunValidator, TakesInTheResultDocumentOnlyWhenItIsAnObjectWithinTheLimit) {
  const std::string large = "{\"x\":\"" + std::string(kValidatorResultLimit, 'a') + "\"}";
  const std::string largest = "{\"x\":\"" + std::string(kValidatorResultLimit - 8, 'a') + "\"}";
  const struct {
    const char* name;
    const char* file;  // nullptr: the validator wrote none
    std::string content;
    std::string recorded;
    Logs logs;
  } cases[] = {
      {"object", "result.json", "{\"counts\":{\"files\":2}}\n", "{\"counts\":{\"files\":2}}", {}},
      {"spaced", "result.json", " \n{ \"a\" : [ 1 ] }\n\n", "{ \"a\" : [ 1 ] }", {}},
      {"largest", "result.json", largest, largest, {}},
      {"none", nullptr, "", "", {}},
      {"other name", "other.json", "{}", "", {}},
      {"array", "result.json", "[1,2]", "", {{LOG_WARNING, "Validator result not recorded: not a JSON object\n"}}},
      {"half written",
       "result.json",
       "{\"counts\":{\"fi",
       "",
       {{LOG_WARNING, "Validator result not recorded: not a JSON object\n"}}},
      {"breaks out",
       "result.json",
       "{}, \"upgraded\": true",
       "",
       {{LOG_WARNING, "Validator result not recorded: not a JSON object\n"}}},
      {"too large", "result.json", large, "", {{LOG_WARNING, "Validator result not recorded: too large\n"}}},
  };
  for (const auto& c : cases) {
    test::MemoryDevice platform(kStart);
    if (c.file != nullptr) {
      platform.privateFiles[c.file] = c.content;
    }
    RunRecord record;
    EXPECT_EQ(RunValidator(platform, record), 0) << c.name;
    EXPECT_EQ(platform.events, (Events{"private folder " + kFolder, kValidatorRun, "read " + kFolder + "/result.json",
                                       "remove folder " + kFolder}))
        << c.name;
    EXPECT_EQ(record.validatorResult, c.recorded) << c.name;
    EXPECT_EQ(record.validatorStatus, 0) << c.name;
    EXPECT_EQ(platform.logs, c.logs) << c.name;
  }
}

// Without a private folder the validator runs as it always did, with no
// variable, and the record only has its status.
TEST(RunValidator, WithoutAPrivateFolderRunsTheValidatorWithoutTheVariable) {
  test::MemoryDevice platform(kStart);
  platform.privateFolder.clear();
  RunRecord record;
  EXPECT_EQ(RunValidator(platform, record), 0);
  EXPECT_EQ(platform.events, (Events{"run /tmp/treemend /tmp/filesystem.db"}));
  EXPECT_EQ(platform.logs, (Logs{{LOG_WARNING, "No folder for the validator result: no room\n"}}));
  EXPECT_EQ(record.validatorStatus, 0);
  EXPECT_TRUE(record.validatorResult.empty());
}

}  // namespace
}  // namespace norv::upgrader
