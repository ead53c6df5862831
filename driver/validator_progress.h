#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// The variable that names the descriptor the validator writes its progress
// lines to (docs/treemend-progress.md).
inline constexpr char kValidatorProgressVariable[] = "TREEMEND_PROGRESS_FD";

// The validator's share of the progress, as its last line gave it.
struct ValidatorFigures {
  std::string stage;  // "database", "validation", "space", "repair", "finished"
  uint64_t entriesDone = 0;
  uint64_t entriesTotal = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
};

// Milliseconds of a clock that never goes back.
using MonotonicClock = std::function<int64_t()>;
[[nodiscard]] int64_t MonotonicMilliseconds();

// Folds the validator's progress lines into the progress file: at once when
// its stage changes, else at most twice a second. A line that is not such
// a document is passed over; the figures shown never fall and never pass
// their totals, whatever the lines say.
class ValidatorProgress {
 public:
  ValidatorProgress(Device& platform, RunRecord& record, MonotonicClock clock = MonotonicMilliseconds);

  void Line(const std::string& line);

 private:
  Device& platform_;
  RunRecord& record_;
  MonotonicClock clock_;
  ValidatorFigures shown_;
  bool any_ = false;
  int64_t lastWrite_ = 0;
};

// The figures of one progress line; false when it is not a progress line.
[[nodiscard]] bool ParseValidatorProgress(const std::string& line, ValidatorFigures& figures);

}  // namespace norv::upgrader
