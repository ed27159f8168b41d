/*
 * Waits for wall-clock times by turning the time left into a steady-clock limit and leaving the
 * blocking to Context.
 */
#include "base/clock.h"

#include <algorithm>

namespace fh {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSys(std::chrono::system_clock::now(), Zone::Local()); }

  bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time until,
                 const std::function<bool()>& pred) override {
    // The system clock may be adjusted during a steady wait, so each pass works out the time left
    // afresh from Now() instead of trusting the first limit.
    while (!pred()) {
      if (ctx.Done()) return false;
      std::optional<Context::SteadyTime> limit = ctx.Deadline();
      if (!until.IsZero()) {
        Duration left = until.Sub(Now());
        if (left.count() <= 0) return pred();
        auto at =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
        limit = limit ? std::min(*limit, at) : at;
      }
      if (limit) {
        ctx.WaitUntil(cv, lock, *limit, pred);
      } else {
        ctx.Wait(cv, lock, pred);
      }
    }
    return true;
  }
};

}  // namespace

bool Clock::Sleep(const Context& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Time until = Now().Add(d);
  // The predicate never holds, so only the time or the context's end finishes this wait; a zero or
  // negative `d` doesn't block.
  WaitUntil(ctx, cv, lock, until, [] { return false; });
  return !ctx.Done();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace fh
