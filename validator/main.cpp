#include <syslog.h>

#include <string>
#include <vector>

#include "format/database_schema.h"
#include "validator/treemend_main.h"

int main(int argc, char** argv) {
  const int status =
      norv::upgrader::TreemendMain(std::vector<std::string>(argv, argv + argc), {}, norv::format::kInstalledStateFile);
  closelog();  // syslog keeps its socket open until told otherwise
  return status;
}
