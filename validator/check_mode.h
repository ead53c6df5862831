#pragma once

#include <string>

namespace norv::upgrader {

// treemend --check: runs the validation passes and the space rule over the
// database and the live file system, changes nothing, and reports each
// difference and a summary on standard output, as text or (json) as one
// JSON document (docs/treemend-check.md). The validator's own diagnostics go
// to standard error. Returns 0 when everything matches, 1 when something
// differs, 2 when the database cannot be used.
[[nodiscard]] int RunCheck(const std::string& databasePath, bool json);

}  // namespace norv::upgrader
