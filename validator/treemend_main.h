#pragma once

#include <string>
#include <vector>

namespace norv::upgrader {

// The treemend program: args[0] is the program name, args[1] the package
// database. Validates the file system against the database, applies the
// space rule and repairs what differs. Returns the exit status: 0 when every
// entry matches the database afterwards, 1 otherwise. The options (--check,
// --result-file, ...; docs/treemend-check.md) and a command line with
// options that does not fit the usage (status 2) are handled here too.
[[nodiscard]] int TreemendMain(const std::vector<std::string>& args);

}  // namespace norv::upgrader
