/*
 * Limits malloc to one arena where M_ARENA_MAX exists, and trims free memory on request.
 */
#include <malloc.h>

#include "base/heap.h"

namespace fh {

void ShareOneHeap() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
}

void ReturnFreeHeap() {
  malloc_trim(0);
}

}  // namespace fh
