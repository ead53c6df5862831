#pragma once

#include <string>

namespace norv::upgrader {

// Runs "/bin/sh -c -- TEXT" and waits for the shell to end. Returns its wait
// status as system(3) would, or -1 when no shell could be started.
//
// Unlike system(3), fwpilot's own signal handling stays in place while the
// command runs (system ignores SIGINT and blocks SIGCHLD, which would lose a
// stop request), and the shell starts with every signal at its default and
// none blocked, whatever fwpilot inherited.
[[nodiscard]] int RunShellCommand(const std::string& text);

}  // namespace norv::upgrader
