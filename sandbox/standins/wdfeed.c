// Watchdog feeder for the sandbox: records its process id when it starts,
// then keeps "feeding" (writing to /dev/null) until it is killed.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "records.h"

int main(void) {
  char line[24];
  int length = snprintf(line, sizeof line, "%ld\n", (long)getpid());
  AppendRecord(SANDBOX_RECORDS "/feeder", line, (size_t)length);
  const struct timespec pause = {0, 200L * 1000 * 1000};
  for (;;) {
    AppendRecord("/dev/null", "\n", 1);
    nanosleep(&pause, NULL);
  }
}
