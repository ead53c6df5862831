// Built only where fwpack is: the suites that run it link fw_pack_cli.
#include <sstream>

#include "tests/support/program_run.h"
#include "tools/cli/fwpack_main.h"

namespace norv::test {

ProgramRun RunFwpack(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  tools::Console console{out, err, false};
  ProgramRun run;
  run.status = tools::FwpackMain(args, console);
  run.out = out.str();
  run.err = err.str();
  return run;
}

ProgramRun RunFwpackProgram(const std::vector<std::string>& args, const std::string& folder, const std::string& cwd) {
  std::vector<std::string> argv = {FW_TEST_FWPACK};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, folder, cwd);
}

}  // namespace norv::test
