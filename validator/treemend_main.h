#pragma once

#include <functional>
#include <string>
#include <vector>

namespace norv::upgrader {

// The treemend program: args[0] is the program name, args[1] the package
// database. Validates the file system against the database, applies the
// space rule and repairs what differs. Returns the exit status: 0 when every
// entry matches the database afterwards, 1 otherwise. The options (--check,
// --result-file, ...; docs/treemend-check.md) and a command line with
// options that does not fit the usage (status 2) are handled here too.
//
// beforeRepair, when set, is called once between the space rule and the
// first repair pass. The treemend program never sets it; a test build uses
// it to change the file system at that moment.
//
// installedState names where the state of the last successful run is kept
// (format::kInstalledStateFile on a device): read for a thin delta, and
// replaced after every run that ends with status 0. Empty: none is kept,
// and a thin delta is refused.
[[nodiscard]] int TreemendMain(const std::vector<std::string>& args,
                               const std::function<void()>& beforeRepair = std::function<void()>(),
                               const std::string& installedState = std::string());

}  // namespace norv::upgrader
