#pragma once

#include <string>

namespace norv::upgrader {

// Every syslog message of the validator goes through here (no openlog: the
// default identity and facility).
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hook: while a sink is set, messages go to it, fully formatted, instead
// of syslog. nullptr restores syslog.
using LogSink = void (*)(int priority, const std::string& message);
void SetLogSinkForTesting(LogSink sink);

// One line on standard output: the text, a newline, a flush.
void PrintLine(const std::string& text);

}  // namespace norv::upgrader
