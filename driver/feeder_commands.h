#pragma once

#include <cstddef>
#include <string>

namespace norv::upgrader {

// The feeder path is expected to be "/tmp/<name>"; <name> is the pkill pattern.
inline constexpr size_t kFeederFolderLength = 5;  // "/tmp/"

// Starts the watchdog feeder in the background: "<path> &".
[[nodiscard]] std::string FeederStartCommand(const std::string& feederPath);

// Kills the feeder by the name that follows its first five characters:
// "pkill -9 <name>". Only meaningful for paths of at least five characters.
[[nodiscard]] std::string FeederKillCommand(const std::string& feederPath);

}  // namespace norv::upgrader
