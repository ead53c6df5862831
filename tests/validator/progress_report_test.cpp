// The progress lines on the descriptor the driver names, read back from a
// pipe in this process.
#include "validator/progress_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/test_files.h"

namespace norv::upgrader::test {
namespace {

// Sends progress lines into a pipe and compares what comes out with the exact JSON text, then
// tries which values of the environment variable yield a usable descriptor. Every test gets a new
// pipe; the report writes to one end and Drain empties the other, so a later Drain sees just the
// lines written since the last one. All of it runs in one thread, which is why neither end may
// block.
class ProgressReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    reader = io::UniqueFd(ends[0]);
    writer = io::UniqueFd(ends[1]);
    // As the run makes it: a full pipe drops a line instead of stopping the test.
    ASSERT_EQ(::fcntl(writer.Get(), F_SETFL, O_NONBLOCK), 0);
  }

  // What the pipe holds now, as lines.
  std::vector<std::string> Drain() {
    std::string text;
    (void)::fcntl(reader.Get(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t got = 0;
    // The writer is still open, so no end of file comes: on the empty pipe read returns -1, which
    // ends the loop. A blocking reader would hang here.
    while ((got = ::read(reader.Get(), buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    return norv::test::Lines(text);
  }

  io::UniqueFd reader;
  io::UniqueFd writer;
};

TEST_F(ProgressReportTest, StagesAlwaysAndTicksAtMostTwiceASecond) {
  ProgressReport report(writer.Get());
  report.Stage("repair", nullptr);
  Validator::RepairProgress progress;
  for (int i = 0; i < 10000; ++i) {
    ++progress.entries;
    report.Progressed(progress);  // all within the half second after the stage line
  }
  EXPECT_EQ(Drain().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(520));
  // After 520 ms the first tick is due, the second comes too soon, and the final stage ignores the
  // interval: three calls, two lines.
  report.Progressed(progress);
  report.Progressed(progress);
  report.Stage("finished", nullptr, true);
  const std::vector<std::string> lines = Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"stage":"repair","entries_done":0,"entries_total":0,"bytes_done":0,"bytes_total":0,"final":false})");
  EXPECT_EQ(lines[1],
            R"({"stage":"finished","entries_done":0,"entries_total":0,"bytes_done":0,"bytes_total":0,"final":true})");
}

TEST_F(ProgressReportTest, OnlyAWritableDescriptorAboveTheStandardOnesIsTaken) {
  const std::string writable = std::to_string(writer.Get());
  // Open and above 2, yet refused below: the access mode counts as well as the number.
  const std::string readable = std::to_string(reader.Get());
  const struct {
    const char* value;  // nullptr: unset
    bool taken;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"1", false},
      {"2", false},
      {"x3", false},
      {"3x", false},
      {"-3", false},
      {"999999", false},
      {readable.c_str(), false},
      {writable.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("TREEMEND_PROGRESS_FD");
    } else {
      ::setenv("TREEMEND_PROGRESS_FD", c.value, 1);
    }
    const int fd = ProgressReport::DescriptorFromEnvironment();
    EXPECT_EQ(fd, c.taken ? writer.Get() : -1);
  }
  ::unsetenv("TREEMEND_PROGRESS_FD");
  EXPECT_NE(::fcntl(writer.Get(), F_GETFL) & O_NONBLOCK, 0);
  // pipe() leaves close-on-exec off, so this flag shows what taking the descriptor did.
  EXPECT_NE(::fcntl(writer.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace norv::upgrader::test
