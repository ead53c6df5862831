// Test helper that does what the device's programs do, through the C library:
//   device-probe log PRIORITY TEXT   syslog(PRIORITY, "%s\n", TEXT), no openlog
//   device-probe system TEXT         system(TEXT); exits with the shell's status
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "log") == 0) {
    syslog(atoi(argv[2]), "%s\n", argv[3]);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "system") == 0) {
    int status = system(argv[2]);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 126;
  }
  return 2;
}
