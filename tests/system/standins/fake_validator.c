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
// cannot come before the feeder runs. With the word "await-go" it then waits
// (at most ten seconds) until rec/validator-go exists, so that a test can
// signal the driver while the validator runs, and notes "finished" in
// rec/validator-finished before it exits. With "note-descriptors" it writes
// which of its descriptors 0-2 were open at its start to
// rec/validator-descriptors ("open: 0 1 2"). With "note-result-file" it
// notes the variable TREEMEND_RESULT_FILE, or "(unset)", and the mode and
// owner of the folder it names, in rec/validator-result-file ("PATH 700 0").
// With "write-result" it writes the database's lines after the first to the
// file the variable names. With "note-progress" it copies the driver's
// progress file, after its modes and owner, to rec/validator-progress.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "sandbox/standins/records.h"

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

// Waits at most steps x 10 ms until path exists and is not empty (or, with
// anySize, exists at all).
static void AwaitFile(const char* path, int steps, int anySize) {
  const struct timespec pause = {0, 10L * 1000 * 1000};
  for (int i = 0; i < steps; ++i) {
    struct stat info;
    if (stat(path, &info) == 0 && (anySize || info.st_size > 0)) {
      return;
    }
    nanosleep(&pause, NULL);
  }
}

// Which of descriptors 0-2 are open, before this program opens anything.
static void OpenDescriptors(char* line, size_t size) {
  (void)snprintf(line, size, "open:");
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      size_t used = strlen(line);
      (void)snprintf(line + used, size - used, " %d", fd);
    }
  }
  strncat(line, "\n", size - strlen(line) - 1);
}

// "PATH MODE UID" of the result file's folder, or "(unset)".
static void NoteResultFile(const char* path) {
  char line[512];
  struct stat folder;
  char parent[256];
  (void)snprintf(parent, sizeof parent, "%s", path != NULL ? path : "");
  char* slash = strrchr(parent, '/');
  if (slash != NULL) {
    *slash = '\0';
  }
  if (path == NULL) {
    (void)snprintf(line, sizeof line, "(unset)\n");
  } else if (stat(parent, &folder) == 0) {
    (void)snprintf(line, sizeof line, "%s %o %u\n", path, (unsigned)(folder.st_mode & 07777), (unsigned)folder.st_uid);
  } else {
    (void)snprintf(line, sizeof line, "%s (no folder)\n", path);
  }
  AppendRecord(SANDBOX_RECORDS "/validator-result-file", line, strlen(line));
}

// "MODE FOLDER-MODE UID" of the driver's progress file, then what it holds,
// or "(none)".
static void NoteProgress(void) {
  char text[4096];
  struct stat file;
  struct stat folder;
  size_t used = 0;
  FILE* in = fopen("/run/fwpilot/progress.json", "r");
  if (in == NULL || fstat(fileno(in), &file) != 0 || stat("/run/fwpilot", &folder) != 0) {
    used = (size_t)snprintf(text, sizeof text, "(none)\n");
  } else {
    used = (size_t)snprintf(text, sizeof text, "%o %o %u\n", (unsigned)(file.st_mode & 07777),
                            (unsigned)(folder.st_mode & 07777), (unsigned)file.st_uid);
    used += fread(text + used, 1, sizeof text - used - 1, in);
  }
  if (in != NULL) {
    (void)fclose(in);
  }
  AppendRecord(SANDBOX_RECORDS "/validator-progress", text, used);
}

// Copies the database's lines after the first to path.
static void WriteResult(const char* database, const char* path) {
  FILE* in = database != NULL ? fopen(database, "r") : NULL;
  FILE* out = path != NULL ? fopen(path, "w") : NULL;
  if (in != NULL && out != NULL) {
    int c = 0;
    while ((c = fgetc(in)) != EOF && c != '\n') {
    }
    while ((c = fgetc(in)) != EOF) {
      (void)fputc(c, out);
    }
  }
  if (in != NULL) {
    (void)fclose(in);
  }
  if (out != NULL) {
    (void)fclose(out);
  }
}

int main(int argc, char** argv) {
  char descriptors[32];
  OpenDescriptors(descriptors, sizeof descriptors);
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

  if (strstr(database, "note-descriptors") != NULL) {
    AppendRecord(SANDBOX_RECORDS "/validator-descriptors", descriptors, strlen(descriptors));
  }
  if (strstr(database, "note-result-file") != NULL) {
    NoteResultFile(getenv("TREEMEND_RESULT_FILE"));
  }
  if (strstr(database, "note-progress") != NULL) {
    NoteProgress();
  }
  if (strstr(database, "write-result") != NULL) {
    WriteResult(argc > 1 ? argv[1] : NULL, getenv("TREEMEND_RESULT_FILE"));
  }
  if (strstr(database, "await-feeder") != NULL) {
    AwaitFile(SANDBOX_RECORDS "/feeder", 500, 0);
  }
  if (strstr(database, "await-go") != NULL) {
    AwaitFile(SANDBOX_RECORDS "/validator-go", 1000, 1);
    AppendRecord(SANDBOX_RECORDS "/validator-finished", "finished\n", 9);
  }

  int status = 99;
  if (sscanf(database, "status=%d", &status) != 1) {
    status = 99;
  }
  return status;
}
