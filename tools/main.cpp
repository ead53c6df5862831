#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/fwpack_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  norv::tools::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  return norv::tools::FwpackMain(args, console);
}
