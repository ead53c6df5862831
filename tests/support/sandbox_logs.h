#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sandbox/sandbox_result.h"

namespace norv::test {

// Syslog lines as (priority, message).
using LogLines = std::vector<std::pair<int, std::string>>;

// What fwpilot logged in a sandbox run, in order.
inline LogLines FwpilotLog(const sandbox::SandboxResult& result) {
  LogLines lines;
  for (const sandbox::SyslogLine& line : result.syslog) {
    if (line.tag == "fwpilot") {
      lines.emplace_back(line.priority, line.message);
    }
  }
  return lines;
}

}  // namespace norv::test
