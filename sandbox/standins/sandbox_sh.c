// Installed over the device's /bin/sh: records the text of every "sh -c TEXT"
// (NUL-terminated, as texts may hold newlines), then runs the real dash with
// the same arguments.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "records.h"

#define REAL_SHELL "/run/sandbox/bin/dash"

static int InvokedAsSh(const char* argv0) {
  const char* slash = strrchr(argv0, '/');
  return strcmp(slash != NULL ? slash + 1 : argv0, "sh") == 0;
}

int main(int argc, char** argv) {
  // Only "sh" is the program's shell; /bin/dash itself shares this file.
  if (argc >= 3 && InvokedAsSh(argv[0]) && strcmp(argv[1], "-c") == 0 && getenv(SANDBOX_NO_RECORD_ENV) == NULL) {
    // Some C libraries' system() passes "sh -c -- TEXT".
    const char* text = strcmp(argv[2], "--") == 0 && argc >= 4 ? argv[3] : argv[2];
    AppendRecord(SANDBOX_RECORDS "/commands", text, strlen(text) + 1);
  }
  execv(REAL_SHELL, argv);
  static const char message[] = "sandbox sh: cannot run " REAL_SHELL "\n";
  ssize_t ignored = write(2, message, sizeof message - 1);
  (void)ignored;
  return 127;
}
