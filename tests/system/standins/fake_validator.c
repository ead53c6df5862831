// Stand-in for the file-system validator, packed as inner file 2 in the
// driver's system tests. It notes how it was called and what it could see,
// then exits with the status the test wrote into the database inner file.
//
// One record per call in rec/validator-calls:
//   "args=ARG1 ARG2...;db=FIRST LINE OF ARG1;lib=FIRST LINE OF libsqlite3.so.0\n"
// with "(unreadable)" for a file it cannot read. The database's first line
// reads "status=N ...": N is the exit status; 99 when there is none. With the
// word "await-feeder" on that line it first waits (at most five seconds) until
// the watchdog feeder has noted its start, so that the driver's closing pkill
// cannot come before the feeder runs.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "records.h"

#define LIBRARY_LINK "/usr/lib/libsqlite3.so.0"

static void FirstLine(const char* path, char* line, size_t size) {
  FILE* file = path != NULL ? fopen(path, "r") : NULL;
  if (file == NULL || fgets(line, (int)size, file) == NULL) {
    (void)snprintf(line, size, "(unreadable)");
  }
  if (file != NULL) {
    (void)fclose(file);  // read only
  }
  line[strcspn(line, "\n")] = '\0';
}

static void AwaitFeeder(void) {
  const struct timespec pause = {0, 10L * 1000 * 1000};
  for (int i = 0; i < 500; ++i) {
    struct stat info;
    if (stat(SANDBOX_RECORDS "/feeder", &info) == 0 && info.st_size > 0) {
      return;
    }
    nanosleep(&pause, NULL);
  }
}

int main(int argc, char** argv) {
  char record[1024] = "args=";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) {
      strncat(record, " ", sizeof record - strlen(record) - 1);
    }
    strncat(record, argv[i], sizeof record - strlen(record) - 1);
  }

  char database[256];
  FirstLine(argc > 1 ? argv[1] : NULL, database, sizeof database);
  char library[256];
  FirstLine(LIBRARY_LINK, library, sizeof library);

  size_t used = strlen(record);
  (void)snprintf(record + used, sizeof record - used, ";db=%s;lib=%s\n", database, library);  // cut to fit
  AppendRecord(SANDBOX_RECORDS "/validator-calls", record, strlen(record));

  if (strstr(database, "await-feeder") != NULL) {
    AwaitFeeder();
  }

  int status = 99;
  if (sscanf(database, "status=%d", &status) != 1) {
    status = 99;
  }
  return status;
}
