#include "base/jitter.h"

#include <mutex>
#include <random>

namespace fh {

Duration Jitter(Duration window, Duration grain) {
  if (window <= Duration::zero()) return Duration::zero();
  if (grain <= Duration::zero()) grain = Duration(1);
  // The largest k with k * grain < window; computed without multiplying, so no window overflows.
  const int64_t last = (window.count() - 1) / grain.count();
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  int64_t k = 0;
  {
    std::lock_guard lock(mu);
    k = std::uniform_int_distribution<int64_t>(0, last)(gen);
  }
  return grain * k;
}

}  // namespace fh
