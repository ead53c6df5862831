#include <string>
#include <vector>

#include "validator/treemend_main.h"

int main(int argc, char** argv) {
  return norv::upgrader::TreemendMain(std::vector<std::string>(argv, argv + argc));
}
