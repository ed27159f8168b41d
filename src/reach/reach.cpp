#include "reach/reach.h"

#include <algorithm>
#include <random>
#include <utility>

namespace fh::reach {
namespace {

// Uniform in [0, d) nanoseconds from one generator shared by the process.
Duration uniformSpread(Duration d) {
  if (d.count() <= 0) return Duration::zero();
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return Duration(std::uniform_int_distribution<int64_t>(0, d.count() - 1)(gen));
}

}  // namespace

Gate::Gate(Backoff b, Clock* clock, Window w) : backoff(b), now(clock), window(std::move(w)) {}

Gate New(Backoff b) {
  return Gate(b);
}

Time Gate::nowLocked() const {
  return now != nullptr ? now->Now() : SystemClock().Now();
}

Duration Gate::spread(Duration d) const {
  return window ? window(d) : uniformSpread(d);
}

Duration Gate::Unreachable(std::string_view ep, Error err) {
  std::lock_guard lock(mu);
  if (ep != endpoint) {
    endpoint = ep;
    failures = 0;
  }
  ++failures;
  cause = std::move(err);
  Duration d = backoff.Base;
  // A window that is not positive cannot grow by doubling; stop rather than overflow.
  for (int n = 1; n < failures && d < backoff.Cap && d.count() > 0; ++n) d *= 2;
  d = std::min(d, backoff.Cap);
  Duration delay = spread(d) + backoff.Floor;
  retryAfter = nowLocked().Add(delay);
  return delay;
}

void Gate::Reachable() {
  std::lock_guard lock(mu);
  cause.reset();
  failures = 0;
  retryAfter = Time();
}

BlockState Gate::Blocked() const {
  std::lock_guard lock(mu);
  if (retryAfter.IsZero() || nowLocked() >= retryAfter) return {};
  return {cause, retryAfter, true};
}

int Gate::Failures() const {
  std::lock_guard lock(mu);
  return failures;
}

}  // namespace fh::reach
