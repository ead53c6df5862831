#pragma once

namespace norv::upgrader {

// The PATH under which fwpilot's shell commands find the device's programs,
// whatever the caller's environment held.
inline constexpr char kDevicePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// Puts the process into the state the run relies on, before it does
// anything else: /dev/null on any of descriptors 0-2 that is closed (so that
// no file the run opens becomes standard output, and every shell command
// gets all three), the signal handlers (stop_signal.h), PATH set to
// kDevicePath, and the name fwpilot's temporary files carry.
void SetUpProcess();

}  // namespace norv::upgrader
