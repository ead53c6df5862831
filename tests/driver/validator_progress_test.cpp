// The validator's progress lines folded into the progress file: what is
// shown, and how often it is written.
#include "driver/validator_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_check.h"
#include "driver/progress_file.h"
#include "driver/validator_run.h"
#include "tests/support/memory_device.h"

namespace norv::upgrader {
namespace {

// Builds a progress line as the validator prints it. Unlike Figures it ends with the "final"
// member, which the progress file does not repeat.
std::string Line(const char* stage, uint64_t entries, uint64_t entriesTotal, uint64_t bytes, uint64_t bytesTotal,
                 bool final = false) {
  return std::string("{\"stage\":\"") + stage + "\",\"entries_done\":" + std::to_string(entries) +
         ",\"entries_total\":" + std::to_string(entriesTotal) + ",\"bytes_done\":" + std::to_string(bytes) +
         ",\"bytes_total\":" + std::to_string(bytesTotal) + ",\"final\":" + (final ? "true" : "false") + "}";
}

// The "validator" member of each progress document written.
std::vector<std::string> Shown(const test::MemoryDevice& device) {
  std::vector<std::string> shown;
  // Checks here are EXPECT, because ASSERT cannot be used in a function that returns a value. A
  // document that fails one still adds an entry, so the result keeps one entry per write, in
  // order.
  for (const auto& [file, text] : device.stateWrites) {
    std::string validator;
    EXPECT_EQ(file, StateFile::kProgress);
    EXPECT_TRUE(io::FindJsonMember(text, "validator", validator)) << text;
    shown.push_back(validator);
  }
  return shown;
}

// The text expected in the progress file. It is compared as a raw string, so member order and
// spacing must match what is written exactly.
std::string Figures(const char* stage, uint64_t entries, uint64_t entriesTotal, uint64_t bytes, uint64_t bytesTotal) {
  return std::string("{\"stage\":\"") + stage + "\",\"entries_done\":" + std::to_string(entries) +
         ",\"entries_total\":" + std::to_string(entriesTotal) + ",\"bytes_done\":" + std::to_string(bytes) +
         ",\"bytes_total\":" + std::to_string(bytesTotal) + "}";
}

// Each case: the lines, each at a time in milliseconds, and the figures
// the progress file showed.
TEST(ValidatorProgress, ShowsEachStageAtOnceAndCountsAtMostTwiceASecond) {
  struct Timed {
    // Set on the fake clock before the line is passed in.
    int64_t at;
    std::string line;
  };
  // In the second case the write at 1000 holds back 1100 and 1499; 1500 is exactly 500 ms later
  // and is written, which in turn holds back 1600 until 2000. In the third, 10 of 30 after 20
  // stays at 20, and 99 is cut to 30. Its last line comes only 100 ms after a write but is shown,
  // since the stage is new, and its zero totals do not replace the known 30 and 900.
  const struct {
    const char* name;
    std::vector<Timed> lines;
    // A refused line adds nothing here. In the last case six lines are refused, one for a count of
    // 99999999999999999999, which does not fit in 64 bits, and the good line after them still
    // shows its own figures.
    std::vector<std::string> shown;
  } cases[] = {
      {"stages in order",
       {{0, Line("database", 0, 0, 0, 0)},
        {10, Line("validation", 0, 0, 0, 0)},
        {20, Line("space", 0, 30, 0, 900)},
        {30, Line("repair", 0, 30, 0, 900)},
        {40, Line("finished", 30, 30, 900, 900, true)}},
       {Figures("database", 0, 0, 0, 0), Figures("validation", 0, 0, 0, 0), Figures("space", 0, 30, 0, 900),
        Figures("repair", 0, 30, 0, 900), Figures("finished", 30, 30, 900, 900)}},
      {"counts within half a second are not written",
       {{1000, Line("repair", 0, 30, 0, 900)},
        {1100, Line("repair", 5, 30, 100, 900)},
        {1499, Line("repair", 10, 30, 200, 900)},
        {1500, Line("repair", 15, 30, 300, 900)},
        {1600, Line("repair", 20, 30, 400, 900)},
        {2000, Line("repair", 25, 30, 500, 900)}},
       {Figures("repair", 0, 30, 0, 900), Figures("repair", 15, 30, 300, 900), Figures("repair", 25, 30, 500, 900)}},
      {"counts never fall nor pass the totals",
       {{0, Line("repair", 20, 30, 600, 900)},
        {600, Line("repair", 10, 30, 100, 900)},
        {1200, Line("repair", 99, 30, 5000, 900)},
        {1300, Line("finished", 3, 0, 3, 0, true)}},
       {Figures("repair", 20, 30, 600, 900), Figures("repair", 20, 30, 600, 900), Figures("repair", 30, 30, 900, 900),
        Figures("finished", 30, 30, 900, 900)}},
      {"what is no progress line is passed over",
       {{0, "not json"},
        {0, "{\"stage\":\"repair\"}"},
        {0, Line("elsewhere", 1, 2, 3, 4)},
        {0, "{\"stage\":\"repair\",\"entries_done\":-1,\"entries_total\":2,\"bytes_done\":0,\"bytes_total\":0}"},
        {0, "{\"stage\":\"repair\",\"entries_done\":1e3,\"entries_total\":2,\"bytes_done\":0,\"bytes_total\":0}"},
        {0,
         "{\"stage\":\"repair\",\"entries_done\":99999999999999999999,\"entries_total\":2,\"bytes_done\":0,"
         "\"bytes_total\":0}"},
        {0, Line("repair", 1, 2, 3, 4)}},
       {Figures("repair", 1, 2, 3, 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Device, record and progress are new for each case, so no counts or last write time carry
    // over.
    test::MemoryDevice device;
    RunRecord record;
    record.stage = DriverStage::kValidator;
    int64_t now = 0;
    // The clock reads now by reference, so now must outlive progress.
    ValidatorProgress progress(device, record, [&now] { return now; });
    for (const Timed& timed : c.lines) {
      now = timed.at;
      progress.Line(timed.line);
    }
    EXPECT_EQ(Shown(device), c.shown);
    for (const auto& [file, text] : device.stateWrites) {
      // The validator's figures hold a "stage" of their own, such as "repair", so this also shows
      // that the run's member is the one found. The value keeps its JSON quotes.
      std::string stage;
      EXPECT_TRUE(io::FindJsonMember(text, "stage", stage));
      EXPECT_EQ(stage, "\"validator\"");  // the run's own stage stays
    }
  }
}

// The validator's run: its lines reach the progress file, and the next
// stage of the run shows no figures of the validator any more.
TEST(ValidatorProgress, TheValidatorRunFoldsItsLinesIntoTheProgressFile) {
  test::MemoryDevice device;
  device.privateFolder = "/tmp/ramdisk/.result.fwpilot-AbC123";
  // Each line has a different stage, so the half-second limit holds none back, however fast the
  // run goes.
  device.commandLines[kValidatorCommand] = {Line("database", 0, 0, 0, 0), Line("repair", 0, 3, 0, 9),
                                            Line("finished", 3, 3, 9, 9, true)};
  RunRecord record;
  record.stage = DriverStage::kValidator;
  EXPECT_EQ(RunValidator(device, record), 0);
  // Must follow the run: this write is the fourth entry, where the member is still present but
  // null.
  EnterStage(device, record, DriverStage::kClosing);
  EXPECT_EQ(Shown(device), (std::vector<std::string>{Figures("database", 0, 0, 0, 0), Figures("repair", 0, 3, 0, 9),
                                                     Figures("finished", 3, 3, 9, 9), "null"}));
}

}  // namespace
}  // namespace norv::upgrader
