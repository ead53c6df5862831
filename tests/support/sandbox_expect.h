#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/built_binaries.h"
#include "sandbox/device_sandbox.h"
#include "sandbox/host_process.h"
#include "sandbox/sandbox_result.h"

// The device sandbox (sandbox/) for tests: a run whose sandbox failed, and
// staging that failed without a run to report it, fail the test with the
// reason. Tests use this DeviceSandbox, never the library's directly, so no
// such failure passes unseen.
namespace norv::test {

using sandbox::BuiltBinary;
using sandbox::DeviceChange;
using sandbox::kSandboxScriptsDir;
using sandbox::RunHostProgram;
using sandbox::RunOptions;
using sandbox::SandboxResult;
using sandbox::SyslogLine;

class DeviceSandbox : public sandbox::DeviceSandbox {
 public:
  DeviceSandbox() = default;
  ~DeviceSandbox() {
    if (!StagingError().empty() && !stagingReported_) {
      ADD_FAILURE() << "device sandbox: " << StagingError();
    }
  }
  DeviceSandbox(const DeviceSandbox&) = delete;
  DeviceSandbox& operator=(const DeviceSandbox&) = delete;

  // The library's Run; a sandbox error fails the test (non-fatally, so the
  // test's own checks of the result still run and explain more).
  SandboxResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    SandboxResult result = sandbox::DeviceSandbox::Run(argv, options);
    if (!result.sandboxError.empty()) {
      ADD_FAILURE() << "device sandbox: " << result.sandboxError;
    }
    // A run after a staging error always fails with it, as just reported.
    stagingReported_ = stagingReported_ || !StagingError().empty();
    return result;
  }

 private:
  bool stagingReported_ = false;
};

}  // namespace norv::test
