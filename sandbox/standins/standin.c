// Stand-in for systemctl, systemd-run, journalctl and watchdog: records its name and
// arguments as one NUL-terminated line ("systemctl preset-all") and succeeds.
#include <stdlib.h>
#include <string.h>

#include "records.h"

int main(int argc, char** argv) {
  if (getenv(SANDBOX_NO_RECORD_ENV) != NULL) {
    return 0;
  }
  const char* slash = strrchr(argv[0], '/');
  const char* name = slash != NULL ? slash + 1 : argv[0];
  size_t size = strlen(name) + 1;
  for (int i = 1; i < argc; ++i) {
    size += strlen(argv[i]) + 1;
  }
  char* line = malloc(size);
  if (line == NULL) {
    return 1;
  }
  char* end = stpcpy(line, name);
  for (int i = 1; i < argc; ++i) {
    *end++ = ' ';
    end = stpcpy(end, argv[i]);
  }
  AppendRecord(SANDBOX_RECORDS "/standins", line, size);
  free(line);
  return 0;
}
