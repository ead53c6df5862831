#pragma once

#include <string>

namespace norv::sandbox {

// Where the built binaries are, for staging: "fwpilot", "treemend", "fwpack",
// the sandbox's "wdfeed" and "service-manager", or any helper program placed
// with fw_sandbox_helper() (sandbox/CMakeLists.txt) by its file name. The
// device programs fwpilot and treemend can be taken from another build (the
// armhf cross-build) through FW_DEVICE_FWPILOT and FW_DEVICE_TREEMEND.
[[nodiscard]] std::string BuiltBinary(const std::string& name);

}  // namespace norv::sandbox
