#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "validator/validator.h"

namespace norv::upgrader {

// The repair run's progress as lines of JSON on a descriptor the driver
// gives (docs/treemend-check.md, "Progress"): one at each stage change and
// at most two a second in between. A reader that goes away or does not
// keep up costs the run nothing: a line that cannot be written whole is
// dropped, and after a broken pipe no more are tried.
class ProgressReport : public Validator::ProgressObserver {
 public:
  // fd -1 reports nothing.
  explicit ProgressReport(int fd);

  // The descriptor named by the environment (TREEMEND_PROGRESS_FD: a
  // number of an open descriptor above 2), made non-blocking; -1 for none.
  [[nodiscard]] static int DescriptorFromEnvironment();

  // A new stage, with the validator's totals when it has them (null before
  // the database is open). final marks the run's last line.
  void Stage(const char* stage, const Validator* validator, bool final = false);
  void Progressed(const Validator::RepairProgress& progress) override;

 private:
  void Emit(const Validator::RepairProgress& progress, bool final);

  int fd_;
  std::string stage_ = "database";
  uint64_t entriesTotal_ = 0;
  uint64_t bytesTotal_ = 0;
  timespec last_{};
};

}  // namespace norv::upgrader
