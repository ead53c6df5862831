#pragma once

#include <map>
#include <string>
#include <vector>

#include "sandbox/sandbox_result.h"

namespace norv::demo {

using sandbox::SandboxResult;

// What a run did to the device, judged against the tree that was staged
// before it: every upper-layer entry that is new or differs from its staged
// version, by kind ("file written", "directory created", "link retargeted", ...).
struct DeviceDiff {
  std::map<std::string, std::vector<std::string>> byKind;
  [[nodiscard]] size_t Total() const;
};

// stagedTree is the host folder that was staged at "/" (StageTree); paths in
// ignore (staged tools) are left out.
[[nodiscard]] DeviceDiff DiffAgainstStaged(const SandboxResult& result, const std::string& stagedTree,
                                           const std::vector<std::string>& ignore);

// The same, judged against the upper layer of an earlier run that was carried
// over (PutChanges).
[[nodiscard]] DeviceDiff DiffAgainstRun(const SandboxResult& result, const SandboxResult& previous,
                                        const std::vector<std::string>& ignore);

}  // namespace norv::demo
