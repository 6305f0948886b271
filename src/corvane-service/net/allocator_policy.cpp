#include "corvane-service/net/allocator_policy.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::service::net {

void map_large_blocks_directly() {
#if defined(__GLIBC__)
  // The C library maps blocks above a threshold directly, but by default it
  // raises that threshold each time such a block is freed, up to 32 MiB: after
  // one burst of 8 MiB requests every later one comes from the heap, whose
  // top is given back only when it happens to be free. A threshold fixed here
  // keeps large buffers mapped and unmapped on their own (setting it also
  // stops the raising).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  // Gives back every free page of every heap, not only the top of the main
  // one: parsed requests are made of many small blocks spread across the
  // worker threads' heaps.
  malloc_trim(0);
#endif
}

}  // namespace corvane::service::net
