// The reachability gate: after the backup server was unreachable, hold further attempts back
// for a growing, randomly spread delay; forget everything on the first success.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace fh::reach {

// Delay after the n-th consecutive failure: Floor plus a random part of a window that starts
// at Base and doubles with each failure up to Cap.
struct Backoff {
  Duration Floor{};
  Duration Base{};
  Duration Cap{};
};

inline constexpr Backoff DefaultBackoff{30s, 2min, 30min};

struct BlockState {
  std::optional<Error> cause;  // the last failure while blocked
  Time retryAfter;             // zero when not blocked
  bool blocked = false;
};

// Thread-safe: every method takes `mu`. The agent's workers and its run scheduling share one.
class Gate {
 public:
  // A spread function maps a window d to a delay in [0, d).
  using Window = std::function<Duration(Duration)>;

  // `clock` and `window` are optional: without them the system clock and a uniform random
  // spread are used. The clock must outlive the gate.
  explicit Gate(Backoff b, Clock* clock = nullptr, Window window = {});
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Records a failure for `endpoint` (a different endpoint than before starts the count
  // afresh), blocks until now + delay and returns the delay.
  Duration Unreachable(std::string_view endpoint, Error cause);
  // Records a success: no failures, no cause, not blocked. The endpoint is kept.
  void Reachable();
  // Blocked until retryAfter, by time alone; the failure count stays until Reachable.
  BlockState Blocked() const;
  int Failures() const;

 private:
  Time nowLocked() const;
  Duration spread(Duration d) const;

  const Backoff backoff_;
  mutable std::mutex mu;
  std::string endpoint_;
  std::optional<Error> cause_;
  int failures_ = 0;
  Time retryAfter_;
  Clock* const now_;
  const Window window_;
};

// A gate with `b`, the system clock and the random spread, open and without failures.
Gate New(Backoff b);

}  // namespace fh::reach
