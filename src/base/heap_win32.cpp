#include "base/heap.h"

namespace fh {

// The Windows process heap is already shared by all threads.
void ShareOneHeap() {}

}  // namespace fh
