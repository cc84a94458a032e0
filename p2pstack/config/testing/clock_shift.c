// Preloaded into a test's child process: moves its calendar clock by
// SEQ_FLOOR_CLOCK_SHIFT seconds (the monotonic clock is untouched), as a clock set back
// by its owner would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int r = real(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    const char* s = getenv("SEQ_FLOOR_CLOCK_SHIFT");
    if (s) ts->tv_sec += atol(s);
  }
  return r;
}
