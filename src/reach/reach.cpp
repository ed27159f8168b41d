#include "reach/reach.h"

#include <algorithm>
#include <utility>

#include "base/jitter.h"

namespace fh::reach {

Gate::Gate(Backoff b, Clock* clock, Window w) : backoff(b), now(clock), window(std::move(w)) {}

Gate New(Backoff b) {
  return Gate(b);
}

Time Gate::nowLocked() const {
  return now != nullptr ? now->Now() : SystemClock().Now();
}

Duration Gate::spread(Duration d) const {
  return window ? window(d) : Jitter(d);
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
