// Heap settings for a long-running program that should stay small while it waits.
#pragma once

namespace fh {

// Lets every thread allocate from one shared heap. The C library otherwise gives each thread
// that allocates a heap of its own, each holding on to some 100 KB of pages; an agent whose
// threads mostly wait gains nothing from that. Call before the first thread starts.
void ShareOneHeap();

}  // namespace fh
