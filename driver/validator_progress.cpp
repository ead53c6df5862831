/*
 * Turns the validator's progress lines into figures that only move forward, and passes them on to
 * ShowProgress at a limited rate. Line parses each line, merges it with the figures kept from
 * earlier ones, and then decides by stage and clock whether to write. Figures held back by the
 * rate are kept, so the next write carries them.
 */
#include "driver/validator_progress.h"

#include <time.h>

#include <algorithm>

#include "common/json_check.h"
#include "driver/progress_file.h"

namespace norv::upgrader {
namespace {

// Twice a second at most between stage changes.
constexpr int64_t kWriteInterval = 500;

bool Count(const std::string& line, const char* key, uint64_t& value) {
  std::string text;
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull cannot
  // throw. Signs, blanks and fractions fail the digit test.
  if (!io::FindJsonMember(line, key, text) || text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoull(text);
  return true;
}

bool KnownStage(const std::string& stage) {
  static const char* const kStages[] = {"database", "validation", "space", "repair", "finished"};
  return std::any_of(std::begin(kStages), std::end(kStages), [&stage](const char* known) { return stage == known; });
}

}  // namespace

int64_t MonotonicMilliseconds() {
  struct timespec now {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, so a narrow time_t cannot overflow. 2 s and 345678901 ns
  // give 2345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ParseValidatorProgress(const std::string& line, ValidatorFigures& figures) {
  // Filled apart, so a line that fails halfway leaves the caller's figures untouched.
  ValidatorFigures parsed;
  std::string stage;
  if (!io::FindJsonMember(line, "stage", stage) || !io::JsonPlainString(stage, parsed.stage) ||
      !KnownStage(parsed.stage) || !Count(line, "entries_done", parsed.entriesDone) ||
      !Count(line, "entries_total", parsed.entriesTotal) || !Count(line, "bytes_done", parsed.bytesDone) ||
      !Count(line, "bytes_total", parsed.bytesTotal)) {
    return false;
  }
  figures = parsed;
  return true;
}

// Holds references to platform and record, so both must outlive this object.
ValidatorProgress::ValidatorProgress(Device& platform, RunRecord& record, MonotonicClock clock)
    : platform_(platform), record_(record), clock_(std::move(clock)) {}

void ValidatorProgress::Line(const std::string& line) {
  ValidatorFigures figures;
  if (!ParseValidatorProgress(line, figures)) {
    return;
  }
  const bool newStage = !any_ || figures.stage != shown_.stage;
  // Totals are set once the validation ended; done counts only grow.
  figures.entriesTotal = std::max(figures.entriesTotal, shown_.entriesTotal);
  // Totals are raised before the done counts, which are capped by them. With 40 of 100 shown, a
  // line saying 30 of 0 stays at 40 of 100, and one saying 120 of 100 becomes 100 of 100. A new
  // stage does not reset the figures.
  figures.bytesTotal = std::max(figures.bytesTotal, shown_.bytesTotal);
  figures.entriesDone = std::min(std::max(figures.entriesDone, shown_.entriesDone), figures.entriesTotal);
  figures.bytesDone = std::min(std::max(figures.bytesDone, shown_.bytesDone), figures.bytesTotal);
  shown_ = figures;
  any_ = true;
  const int64_t now = clock_();
  // After a write at 1000, a line at 1400 in the same stage is held back and one at 1500 is
  // written. No timer writes held figures; they wait for another line.
  if (!newStage && now - lastWrite_ < kWriteInterval) {
    return;
  }
  lastWrite_ = now;
  ShowProgress(platform_, record_, &shown_);
}

}  // namespace norv::upgrader
