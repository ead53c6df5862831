#include <cstdio>

#include "tools/commands.h"

namespace norv::tools {

int RunPackCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "fwpack: pack: not implemented yet\n");
  return 2;
}

}  // namespace norv::tools
