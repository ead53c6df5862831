#ifndef SANDBOX_STANDINS_RECORDS_H
#define SANDBOX_STANDINS_RECORDS_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <unistd.h>

// Inside the sandbox the run's record folder is mounted here; the programs
// under test never write to it.
#define SANDBOX_RECORDS "/run/sandbox/rec"

// Set for the test's own before/after scripts, whose commands are not records.
#define SANDBOX_NO_RECORD_ENV "SANDBOX_NO_RECORD"

// Appends one record with a single write, so that records of concurrent
// processes never interleave.
static inline void AppendRecord(const char* path, const char* data, size_t size) {
  int fd = -1;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return;
  }
  ssize_t written = -1;
  do {
    written = write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  close(fd);
}

#endif
