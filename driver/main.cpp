#include <syslog.h>

#include <string>
#include <vector>

#include "driver/entry.h"

int main(int argc, char** argv) {
  const int status = norv::upgrader::DriverMain(std::vector<std::string>(argv, argv + argc));
  closelog();  // syslog keeps its socket open until told otherwise
  return status;
}
