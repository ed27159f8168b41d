// A clock that tests move by hand; waits on it end when the test advances past them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/clock.h"

namespace fh::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start.UnixNanos()), zone_(start.zone()) {}

  Time Now() const override { return Time::FromUnixNanos(now_.load(), zone_); }
  bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time until,
                 const std::function<bool()>& pred) override;

  // Moves the clock and wakes every wait whose time has come.
  void Advance(Duration d);
  void Set(Time t);
  // Blocks until at least `n` threads are waiting on this clock (no real-time sleeping).
  void AwaitWaiters(size_t n);
  size_t Waiters();

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mu;
  };
  void wakeAll();

  std::atomic<int64_t> now_;
  Zone zone_;
  std::mutex regMu_;
  std::condition_variable_any regCv_;
  std::list<Waiter> waiters_;
};

}  // namespace fh::testing
