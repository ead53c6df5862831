/*
 * Starts fwpack: it sets up the interrupt cleanup before any command can run, then hands
 * FwpackMain the arguments after the program name and the standard streams.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/fwpack_main.h"
#include "tools/support/interrupt_cleanup.h"

int main(int argc, char** argv) {
  if (!norv::tools::InstallInterruptCleanup()) {
    std::cerr << "fwpack: cannot set up the removal of temporaries on an interrupt\n";
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  norv::tools::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  return norv::tools::FwpackMain(args, console);
}
