/*
 * Interposes madvise, dropping MADV_RANDOM with a success result and forwarding other advice.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/mman.h>
#include <fcntl.h>
int madvise(void *addr, size_t len, int advice) {
  static int (*real)(void *, size_t, int);
  /* RTLD_NEXT skips this definition, which would otherwise call itself. */
  if (!real) real = dlsym(RTLD_NEXT, "madvise");
  if (advice == MADV_RANDOM) return 0;
  return real(addr, len, advice);
}
