/*
 * Hands the command-line arguments, without the program name, to FwfetchMain and exits with its
 * result.
 */
#include <string>
#include <vector>

#include "fetch/fetch_run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return norv::fetch::FwfetchMain(args);
}
