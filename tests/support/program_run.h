#pragma once

#include <string>
#include <vector>

// Running a program of the build, or fwpack's commands, with what they print
// caught.
namespace norv::test {

struct ProgramRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] with argv in cwd (unless empty); standard output and error go
// through files in folder. A program still running after a minute is killed,
// so a hang fails the test instead of stopping the run.
[[nodiscard]] ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                                    const std::string& cwd = std::string());

// fwpack's commands in this process, through FwpackMain.
[[nodiscard]] ProgramRun RunFwpack(const std::vector<std::string>& args);

// The built fwpack program, for a test that needs a process: its exit
// status, the package reader's own lines on standard output, an input that
// could block.
[[nodiscard]] ProgramRun RunFwpackProgram(const std::vector<std::string>& args, const std::string& folder,
                                          const std::string& cwd = std::string());

}  // namespace norv::test
