// The random spread that keeps retries, schedules and refresh rounds of many machines apart.
#pragma once

#include "base/time.h"

namespace fh {

// A duration drawn uniformly from the whole multiples of `grain` below `window`: from zero up
// to, not including, `window`. Zero when the window is not above zero; a grain not above zero
// counts as one nanosecond. Thread-safe: one generator, seeded once, serves the process.
Duration Jitter(Duration window, Duration grain = Duration(1));

}  // namespace fh
