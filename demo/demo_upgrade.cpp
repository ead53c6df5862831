// The demo upgrade: builds a package from the sample target tree, uploads it
// to a sandboxed device that holds the sample device tree, runs fwpilot with a
// real watchdog feeder, and shows what happened. Then runs the same upgrade a
// second time, which must find nothing to change.
//
// Usage: demo_upgrade [WORK_FOLDER]   (exit status 0 when the upgrade worked)

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "demo/device_diff.h"
#include "demo_paths.h"  // generated: FW_DEMO_WORK_DIR
#include "sandbox/built_binaries.h"
#include "sandbox/device_sandbox.h"
#include "tests/scenes/packages.h"
#include "tests/scenes/sample_trees.h"

namespace {

using norv::sandbox::BuiltBinary;
using norv::sandbox::DeviceSandbox;
using norv::sandbox::RunOptions;
using norv::sandbox::SandboxResult;

constexpr char kFwpilot[] = "/usr/sbin/fwpilot";
constexpr char kMarker[] = "/etc/upgrade_started";
// 96 shifted left by 20 is 100663296 bytes, or 96 MiB.
constexpr uint64_t kDeviceRoot = 96ull << 20;

// Indexed by the syslog severity, so 3 gives "err"; a number outside 0 to 7 gives "?" and never
// reads past the table.
const char* PriorityName(int priority) {
  static const char* const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  return priority >= 0 && priority <= 7 ? names[priority] : "?";
}

void Heading(const std::string& text) { std::cout << "\n== " << text << "\n"; }

void PrintRun(const SandboxResult& result) {
  Heading("Commands handed to the shell");
  for (size_t i = 0; i < result.commands.size(); ++i) {
    std::printf("  %2zu  %s\n", i + 1, result.commands[i].c_str());
  }
  (void)std::fflush(stdout);
  Heading("Syslog");
  for (const auto& line : result.syslog) {
    // Other tags are dropped, so the listing shows only the driver and the validator.
    if (line.tag == "fwpilot" || line.tag == "treemend") {
      std::printf("  %-8s %-8s %s\n", PriorityName(line.priority), line.tag.c_str(), line.message.c_str());
    }
  }
  (void)std::fflush(stdout);
}

void PrintDiff(const norv::demo::DeviceDiff& diff) {
  Heading("What changed on the device");
  if (diff.byKind.empty()) {
    std::cout << "  nothing\n";
  }
  for (const auto& [kind, paths] : diff.byKind) {
    std::cout << "  " << paths.size() << " " << kind << ":";
    for (const std::string& path : paths) {
      std::cout << " " << path;
    }
    std::cout << "\n";
  }
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The independent check's verdict line: "MATCH <entries>".
bool CheckMatched(const std::string& afterOutput) {
  // The word must start the output or a line; a line such as "MISMATCH 3" contains "MATCH " too
  // but does not count.
  return afterOutput.rfind("MATCH ", 0) == 0 || Contains(afterOutput, "\nMATCH ");
}

// treemend's own outcome, as the driver logged it.
std::string ValidatorOutcome(const SandboxResult& result) {
  // The first matching line in log order decides. The success text must keep the words "exit
  // status 0", since main's verdict searches for them.
  for (const auto& line : result.syslog) {
    if (line.tag == "fwpilot" && Contains(line.message, "Filesystem validator failed")) {
      return line.message;
    }
    if (line.tag == "treemend" && line.message == "Updated system") {
      return "exit status 0 (\"Updated system\")";
    }
  }
  return "did not report";
}

// The validator's first line that starts with "Checked ", or an empty string when it logged none,
// which then fails the verdict's search for zero updates.
std::string ValidatorSummary(const SandboxResult& result) {
  for (const auto& line : result.syslog) {
    if (line.tag == "treemend" && line.message.rfind("Checked ", 0) == 0) {
      return line.message;
    }
  }
  return "";
}

// Collects the checks: each one prints its own line, and a single failure keeps ok false for good
// while the later checks still run and report.
struct Verdict {
  bool ok = true;
  void Check(bool condition, const std::string& what) {
    std::cout << "  [" << (condition ? "ok" : "FAILED") << "] " << what << "\n";
    ok = ok && condition;
  }
};

// Installs fwpilot and the package in the sandbox, then runs the upgrade once. The caller must
// have filled the sandbox with a device tree first. A sandbox failure is printed but the result is
// still returned, so callers must look at sandboxError themselves.
SandboxResult RunUpgrade(DeviceSandbox& sandbox, const std::string& package, const std::string& uploadName,
                         bool startProgram) {
  sandbox.PutHostFile(kFwpilot, BuiltBinary("fwpilot"));
  norv::scenes::HideDeviceSqliteLibrary(sandbox);
  sandbox.PutHostFile("/tmp/ramdisk/" + uploadName, package, 0644);
  RunOptions options;
  options.rootSizeBytes = kDeviceRoot;
  // The program goes to the background so that the script can end before the upgrade starts; its
  // process number is kept in a file because the script that runs afterwards is a separate one.
  if (startProgram) {
    // The device's sensor daemon runs while its own file is replaced.
    options.beforeScript =
        std::string(norv::scenes::kRunningProgram) + " 3600 >/dev/null 2>&1 & echo $! >/run/sandbox/sensord.pid";
  }
  // The independent check comes first, and the semicolon lets the rest run whatever its status.
  // kill -0 sends no signal and only tests that the process exists. Without the pid file neither
  // RUNNING nor STOPPED is printed.
  options.afterScript =
      norv::scenes::IndependentCheckScript("/tmp/filesystem.db") +
      "; if [ -f /run/sandbox/sensord.pid ]; then pid=$(cat /run/sandbox/sensord.pid);"
      " if kill -0 \"$pid\" 2>/dev/null; then echo \"RUNNING $(readlink /proc/$pid/exe)\"; else echo STOPPED; fi; fi";
  SandboxResult result = sandbox.Run({kFwpilot, "/tmp/wdfeed"}, options);
  if (!result.sandboxError.empty()) {
    std::cerr << "demo: device sandbox: " << result.sandboxError << "\n";
  }
  return result;
}

}  // namespace

// Prepares the trees and the package, upgrades twice and judges both runs at the end. Failed
// preparation returns 1 at once; after that nothing returns early, so a failed run still gets its
// full report.
int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : FW_DEMO_WORK_DIR;
  std::error_code error;
  // Everything already in the work folder is deleted, so an argument must name a folder with
  // nothing worth keeping. Errors are not examined here; a folder that cannot be written shows up
  // when the sample trees are made.
  std::filesystem::remove_all(work, error);
  std::filesystem::create_directories(work, error);

  norv::scenes::SampleTrees trees;
  if (!norv::scenes::MakeSampleTrees(work, trees)) {
    std::cerr << "demo: cannot write the sample trees under " << work << "\n";
    return 1;
  }
  // The name is "ud" plus the current time in seconds, taken once so that both runs upload the
  // same package under the same name.
  const std::string uploadName = "ud" + std::to_string(std::time(nullptr));
  const std::string package = work + "/" + uploadName;
  std::string why;
  if (!norv::scenes::BuildPackage({trees.target, trees.kernelImage, trees.deviceTree}, package, {}, why)) {
    std::cerr << "demo: " << why << "\n";
    return 1;
  }
  // Only for the size printed below; the zeroed struct makes it 0 if stat fails.
  struct stat packageStat {};
  ::stat(package.c_str(), &packageStat);

  std::cout << "Demo upgrade of a sandboxed i.MX6ULL device\n";
  std::cout << "  device tree:  " << trees.device << "\n  target tree:  " << trees.target << "\n";
  std::cout << "  programs:     " << BuiltBinary("fwpilot") << ", " << BuiltBinary("treemend")
            << "\n  SQLite:       " << norv::scenes::DeviceSqliteLibrary() << " (inner file 3)\n";
  std::cout << "  package:      /tmp/ramdisk/" << uploadName << " (" << packageStat.st_size
            << " bytes, built with fwpack build)\n";

  // RunUpgrade puts this program on the device itself, it is not part of the upgrade, so both
  // comparisons are told about it.
  const std::vector<std::string> tools = {kFwpilot};
  Heading("First run: fwpilot /tmp/wdfeed");
  DeviceSandbox first;
  // Staging has to precede RunUpgrade, which adds its own files and starts the run.
  norv::scenes::StageTree(first, trees.device);
  const SandboxResult one = RunUpgrade(first, package, uploadName, true);
  PrintRun(one);
  PrintDiff(norv::demo::DiffAgainstStaged(one, trees.device, tools));
  Heading("Outcome");
  std::cout << "  fwpilot exit status: " << one.exitStatus << "\n";
  std::cout << "  treemend: " << ValidatorOutcome(one) << "; " << ValidatorSummary(one) << "\n";
  std::cout << "  marker " << kMarker << ": " << (one.FindChange(kMarker) != nullptr ? "still there" : "removed")
            << "\n";
  std::cout << "  watchdog feeder: " << (one.feederStarted ? "started" : "never started") << ", "
            << (one.feederRunning ? "still running" : "stopped") << "\n";
  std::cout << "  independent check and running program:\n";
  std::istringstream after(one.afterOutput);
  for (std::string line; std::getline(after, line);) {
    std::cout << "    " << line << "\n";
  }

  Heading("Second run over the upgraded device");
  DeviceSandbox second;
  // The second device is built from the first run's result instead of the sample device tree, so
  // this run meets an already upgraded system.
  second.PutChanges(one);
  const SandboxResult two = RunUpgrade(second, package, uploadName, false);
  // Compared with the first run's end state, not with the staged tree, so that only what the
  // second run altered is listed.
  const norv::demo::DeviceDiff again = norv::demo::DiffAgainstRun(two, one, tools);
  PrintDiff(again);
  std::cout << "  fwpilot exit status: " << two.exitStatus << "\n";
  std::cout << "  treemend: " << ValidatorOutcome(two) << "; " << ValidatorSummary(two) << "\n";

  Heading("Verdict");
  Verdict verdict;
  verdict.Check(one.sandboxError.empty() && two.sandboxError.empty(), "the sandbox worked");
  // Here 1 is the status expected of a complete run; 0 would fail this check.
  verdict.Check(one.exitStatus == 1, "first run went through the whole sequence (fwpilot exit status 1)");
  verdict.Check(Contains(ValidatorOutcome(one), "exit status 0"), "treemend repaired the device");
  verdict.Check(one.FindChange(kMarker) == nullptr, "the marker was removed");
  // Both halves are needed: a feeder that never started is not running either.
  verdict.Check(one.feederStarted && !one.feederRunning, "the feeder ran and was stopped");
  verdict.Check(CheckMatched(one.afterOutput), "the device matches the target (independent check)");
  // The word comes from the script run after the upgrade, which prints STOPPED instead when the
  // process is gone.
  verdict.Check(Contains(one.afterOutput, "RUNNING"), "the running program survived its replacement");
  verdict.Check(two.exitStatus == 1 && Contains(ValidatorOutcome(two), "exit status 0"), "second run succeeded");
  // The leading comma and space matter: without them "10 required updates" would match as well.
  verdict.Check(Contains(ValidatorSummary(two), ", 0 required updates"), "second run found nothing to change");
  verdict.Check(CheckMatched(two.afterOutput), "the device still matches the target");
  std::cout << (verdict.ok ? "\nDemo upgrade succeeded.\n" : "\nDemo upgrade FAILED.\n");
  // The exit status follows the combined verdict, so a script can rely on it without reading the
  // output.
  return verdict.ok ? 0 : 1;
}
