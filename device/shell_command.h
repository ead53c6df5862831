#pragma once

#include <string>
#include <vector>

namespace norv::upgrader {

// Runs "/bin/sh -c -- TEXT" and waits for the shell to end. Returns its wait
// status as system(3) would, or -1 when no shell could be started.
//
// Unlike system(3), fwpilot's own signal handling stays in place while the
// command runs (system ignores SIGINT and blocks SIGCHLD, which would lose a
// stop request), and the shell starts with every signal at its default and
// none blocked, whatever fwpilot inherited.
[[nodiscard]] int RunShellCommand(const std::string& text);

// The same with the variables ("NAME=value") added to the shell's
// environment, each replacing an inherited one of that name.
[[nodiscard]] int RunShellCommand(const std::string& text, const std::vector<std::string>& variables);

}  // namespace norv::upgrader
