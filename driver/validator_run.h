#pragma once

#include <cstddef>
#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// The validator's command line, as the shell receives it.
inline constexpr char kValidatorCommand[] = "/tmp/treemend /tmp/filesystem.db";
// The variable that tells the validator where to write its result document,
// and the file's name inside the private folder that fwpilot makes for it.
inline constexpr char kValidatorResultVariable[] = "TREEMEND_RESULT_FILE";
inline constexpr char kValidatorResultName[] = "result.json";
// The largest result document the run record takes in: room for the lists
// of changed entries (up to 1000 paths of each of six kinds) of long paths.
inline constexpr size_t kValidatorResultLimit = size_t{4} * 1024 * 1024;

// Runs the validator and returns its status as system(3) gives it. With a
// private folder for its result document (none can be made: the validator
// runs without the variable, as before), the document is read back into the
// record when it is a JSON object within the limit, and the folder removed.
// Sets the record's validator status.
// command is the validator's command line: kValidatorCommand, or the
// device's own validator's for a package that brings none.
[[nodiscard]] int RunValidator(Device& platform, RunRecord& record, const char* command = kValidatorCommand);

// The validator's exit status from a system(3) status. A validator killed by
// signal N gives 128 + N, the number a shell reports for it, so the log reads
// the same whether or not the shell ran the validator as its own child. -1
// (no shell could be started) stays -1.
[[nodiscard]] int ValidatorExitStatus(int systemStatus);

}  // namespace norv::upgrader
