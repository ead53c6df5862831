#pragma once

#include <cstdint>
#include <string>

// Helpers a cleanup policy can use: a kernel-version test and, for three
// families of rotated compressed logs, finding and removing the oldest one.
// A log counts as present when it is a regular file or a link to one.
// Out-parameters are written only when the result is true.
//
// root is prepended to every log path (the device uses ""); versionFile
// replaces /proc/version. Both exist so the functions can run on test trees.
namespace norv::upgrader::cleanup::utils {

// Reads at most the first 128 bytes of the version file (up to the first NUL)
// and sets matches to whether version occurs in them. False, with a line on
// standard output, when the file cannot be opened or yields no bytes.
[[nodiscard]] bool MatchesKernelVersion(const std::string& version, bool& matches,
                                        const std::string& versionFile = "/proc/version");

// /home/logs/log-NNNNN.txt.gz, oldest is the lowest index 0..9999.
[[nodiscard]] bool FindEarliestHomeLogTime(int32_t& time, const std::string& root = std::string());
[[nodiscard]] bool UnlinkEarliestHomeLogFile(const std::string& root = std::string());

// /var/log/messages.N.gz, oldest is the highest index 50..1.
[[nodiscard]] bool FindEarliestVarLogMessageTime(int32_t& time, const std::string& root = std::string());
[[nodiscard]] bool UnlinkEarliestVarLogMessage(const std::string& root = std::string());

// /var/log/sys.log.N.gz, oldest is the highest index 50..1. The unlink
// function removes the file despite its name.
[[nodiscard]] bool FindEarliestVarLogSyslogTime(int32_t& time, const std::string& root = std::string());
[[nodiscard]] bool UnlinkEarliestVarLogSyslogTime(const std::string& root = std::string());

}  // namespace norv::upgrader::cleanup::utils
