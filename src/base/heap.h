// Heap settings for a long-running program that should stay small while it waits.
#pragma once

namespace fh {

// Lets every thread allocate from one shared heap. The C library otherwise gives each thread
// that allocates a heap of its own, each holding on to some 100 KB of pages; an agent whose
// threads mostly wait gains nothing from that. Call before the first thread starts.
void ShareOneHeap();

// Gives the free pages of the heap back to the system. A heap shared by every thread keeps
// the holes that a burst of work (start-up, a round of console requests) leaves between the
// blocks still in use; they stay resident until reused. Safe at any time from any thread: it
// only takes the heap's lock for as long as it walks the free blocks, and a later allocation
// that needs the pages faults them in again.
void ReturnFreeHeap();

}  // namespace fh
