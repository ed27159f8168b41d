/*
 * Turns consecutive failures into a time before which callers are held back. The lock is taken in
 * the public methods, and nowLocked runs under it.
 */
#include "reach/reach.h"

#include <algorithm>
#include <utility>

#include "base/jitter.h"

namespace fh::reach {

Gate::Gate(Backoff b, Clock* clock, Window w) : backoff_(b), now_(clock), window_(std::move(w)) {}

Gate New(Backoff b) {
  // Gate can be neither copied nor moved, so this must stay a temporary built directly in the
  // caller's object.
  return Gate(b);
}

Time Gate::nowLocked() const {
  return now_ != nullptr ? now_->Now() : SystemClock().Now();
}

Duration Gate::spread(Duration d) const {
  return window_ ? window_(d) : Jitter(d);
}

Duration Gate::Unreachable(std::string_view ep, Error err) {
  std::lock_guard lock(mu);
  if (ep != endpoint_) {
    endpoint_ = ep;
    failures_ = 0;
  }
  ++failures_;
  cause_ = std::move(err);
  // With Base 2min and Cap 30min, failure five reaches 32min and is cut to 30min.
  Duration d = backoff_.Base;
  // A window that is not positive cannot grow by doubling; stop rather than overflow.
  for (int n = 1; n < failures_ && d < backoff_.Cap && d.count() > 0; ++n) d *= 2;
  d = std::min(d, backoff_.Cap);
  Duration delay = spread(d) + backoff_.Floor;
  retryAfter_ = nowLocked().Add(delay);
  return delay;
}

void Gate::Reachable() {
  std::lock_guard lock(mu);
  cause_.reset();
  failures_ = 0;
  retryAfter_ = Time();
}

BlockState Gate::Blocked() const {
  std::lock_guard lock(mu);
  // At exactly retryAfter the gate is already open.
  if (retryAfter_.IsZero() || nowLocked() >= retryAfter_) return {};
  return {cause_, retryAfter_, true};
}

int Gate::Failures() const {
  std::lock_guard lock(mu);
  return failures_;
}

}  // namespace fh::reach
