#pragma once

#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

struct ValidatorFigures;

// The progress file's document (docs/progress.md): this process, the stage the
// record is in, its package, the run's start and now, and the validator's
// figures while it reports them.
[[nodiscard]] std::string ProgressDocument(const RunRecord& record, int processId, uint32_t now,
                                           const ValidatorFigures* validator = nullptr);

// Writes the progress file for the record's stage (and the validator's
// figures). A file that cannot be written is said once per run at
// LOG_WARNING and the run goes on.
void ShowProgress(Device& platform, RunRecord& record, const ValidatorFigures* validator = nullptr);

// Enters stage: the record names it and the progress file shows it.
void EnterStage(Device& platform, RunRecord& record, DriverStage stage);

// The run is over: the record takes over from the progress file.
void EndProgress(Device& platform);

}  // namespace norv::upgrader
