#include <cstdio>

#include "tools/commands.h"

namespace norv::tools {

int RunDbCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "fwpack: db: not implemented yet\n");
  return 2;
}

}  // namespace norv::tools
