#include <cstdio>

#include "tools/commands.h"

namespace norv::tools {

int RunExtractCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "fwpack: extract: not implemented yet\n");
  return 2;
}

}  // namespace norv::tools
