#pragma once

#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// The progress file's document (docs/progress.md): this process, the stage the
// record is in, its package, the run's start and now.
[[nodiscard]] std::string ProgressDocument(const RunRecord& record, int processId, uint32_t now);

// Enters stage: the record names it and the progress file shows it. A
// progress file that cannot be written is said once per run at LOG_WARNING
// and the run goes on.
void EnterStage(Device& platform, RunRecord& record, DriverStage stage);

// The run is over: the record takes over from the progress file.
void EndProgress(Device& platform);

}  // namespace norv::upgrader
