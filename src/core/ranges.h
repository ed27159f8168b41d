// The ranges of the numbers a person, a file or a server may set, checked in one place.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core/types.h"

namespace fh::core {

// A random delay of up to a day before a scheduled backup.
inline constexpr int64_t kMaxJitterSec = 86400;
// Snapshots kept per class: far beyond any real retention, small enough for any arithmetic.
inline constexpr int64_t kMaxRetentionCount = 100000;
// An upload limit of up to 1 Tbit/s (1,000,000 Mbit/s).
inline constexpr int64_t kMaxMbps = 1000000;
// Parallel engine workers.
inline constexpr int64_t kMaxWorkers = 1024;

// Each fails with a sentence naming the field, its range and the value given, e.g.
// "jitterSec must be between 0 and 86400 seconds, got -5", with the identity kInvalidInput.
Result<> CheckSchedule(const Schedule& s);
Result<> CheckRetention(const RetentionPolicy& r);
Result<> CheckThrottle(const Throttle& t);

// `n` held inside [lo, hi], for arithmetic on numbers that came from outside unchecked.
constexpr int64_t Clamp(int64_t n, int64_t lo, int64_t hi) {
  return n < lo ? lo : n > hi ? hi : n;
}

}  // namespace fh::core
