#pragma once

#include <cstddef>
#include <string>

namespace norv::upgrader {

// A feeder path is "/tmp/<name>" (IsFeederPath).
inline constexpr size_t kFeederFolderLength = 5;  // "/tmp/"

// The kernel keeps the first 15 bytes of a program's file name as its
// process name; pkill matches that.
inline constexpr size_t kProcessNameLength = 15;

// Starts the watchdog feeder in the background: "<path> &".
[[nodiscard]] std::string FeederStartCommand(const std::string& feederPath);

// Kills the feeder, and only the feeder, by its exact process name:
// "pkill -9 -x <name>", the name after "/tmp/" cut to the process-name
// length, its regular-expression characters escaped so that it matches only
// itself. Only meaningful for a feeder path (IsFeederPath).
[[nodiscard]] std::string FeederKillCommand(const std::string& feederPath);

}  // namespace norv::upgrader
