/* Counts the calls of malloc, calloc, realloc and aligned allocation in the process it
 * is preloaded into (LD_PRELOAD), and on SIGRTMIN+5 writes the count as one decimal
 * line to the file named by COUNT_ALLOCS_FILE: tunnel_bench.sh's allocations per
 * packet. A real-time signal, since the agent takes SIGUSR1/2 for itself (sigwait). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong calls;
static char path[256];

void* malloc(size_t n) { atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;
  *out = p;
  return 0;
}

static void report(int sig) {
  (void)sig;
  char buf[32];
  int i = sizeof buf;
  buf[--i] = '\n';
  unsigned long v = atomic_load(&calls);
  do { buf[--i] = (char)('0' + v % 10); v /= 10; } while (v && i > 0);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  (void)!write(fd, buf + i, sizeof buf - (size_t)i);
  close(fd);
}

__attribute__((constructor)) static void init(void) {
  const char* p = getenv("COUNT_ALLOCS_FILE");
  if (!p || strlen(p) >= sizeof path) return;
  strcpy(path, p);
  signal(SIGRTMIN + 5, report);
}
