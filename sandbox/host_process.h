#pragma once

#include <string>
#include <vector>

// Programs started on the host (not in the sandbox): the sandbox script
// itself, and host tools such as fwpack.
namespace norv::sandbox {

// Runs argv (argv[0] a path) with standard input from /dev/null and standard
// output and error into logPath, and waits for it. Returns the wait status,
// or -1 when it could not be started or ran past timeoutMs, in which case it
// is killed with SIGKILL and timedOut is set.
[[nodiscard]] int SpawnAndWait(const std::vector<std::string>& argv, const std::string& logPath, int timeoutMs,
                               bool& timedOut);

// Runs a host program as above with a ten-minute limit. Returns its exit
// status, or -1 when it could not start or did not exit.
[[nodiscard]] int RunHostProgram(const std::vector<std::string>& argv, const std::string& logPath);

}  // namespace norv::sandbox
