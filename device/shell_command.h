#pragma once

#include <functional>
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

// Told of each line (without its "\n") a command wrote to the pipe it was given.
using OutputLine = std::function<void(const std::string& line)>;

// The same, the command given a pipe to write lines to: its write end is
// open in the shell (and what it runs) at a descriptor above 2 whose number
// the variable descriptorVariable holds. While the command runs each line
// read from the pipe is given to line, in order; a line longer than
// kOutputLineLimit is dropped. The reading ends when the pipe is closed by
// every writer, or once the shell has ended and the pipe holds nothing
// more. When no pipe can be made the command runs without the variable.
[[nodiscard]] int RunShellCommandReading(const std::string& text, std::vector<std::string> variables,
                                         const std::string& descriptorVariable, const OutputLine& line);

inline constexpr size_t kOutputLineLimit = 4096;

}  // namespace norv::upgrader
