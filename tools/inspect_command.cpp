#include <cstdio>

#include "tools/commands.h"

namespace norv::tools {

int RunInspectCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "fwpack: inspect: not implemented yet\n");
  return 2;
}

}  // namespace norv::tools
