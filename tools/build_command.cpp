#include <cstdio>

#include "tools/commands.h"

namespace norv::tools {

int RunBuildCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "fwpack: build: not implemented yet\n");
  return 2;
}

}  // namespace norv::tools
