#pragma once

namespace norv::upgrader {

// Installs fwpilot's signal handlers. SIGPIPE does nothing, so a write to a
// closed output fails with EPIPE instead of ending the run before the
// watchdog daemon is back. SIGHUP, SIGTERM and SIGINT only note the signal:
// the run checks it between its steps and ends through the finish routine.
// Handlers (not SIG_IGN) are used so that every program the run starts gets
// the default dispositions.
void InstallSignalHandlers();

// The first stop signal received (SIGHUP, SIGTERM or SIGINT), 0 when none.
[[nodiscard]] int ReceivedStopSignal();

}  // namespace norv::upgrader
