#include <malloc.h>

#include "base/heap.h"

namespace fh {

// The Windows process heap is already shared by all threads.
void ShareOneHeap() {}

// The C runtime's heap gives back what it can of its free blocks.
void ReturnFreeHeap() {
  _heapmin();
}

}  // namespace fh
