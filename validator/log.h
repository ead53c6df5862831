#pragma once

#include <string>

#include "common/console.h"

namespace norv::upgrader {

// Every syslog message of the validator goes through here (no openlog: the
// default identity and facility).
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hook: while a sink is set, messages go to it, fully formatted, instead
// of syslog. nullptr restores syslog.
using LogSink = void (*)(int priority, const std::string& message);
void SetLogSinkForTesting(LogSink sink);

// Standard-output diagnostics use the shared one-line writer.
using io::PrintLine;

}  // namespace norv::upgrader
