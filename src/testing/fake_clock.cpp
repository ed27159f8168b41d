#include "testing/fake_clock.h"

#include <thread>

namespace fh::testing {

bool FakeClock::WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          Time until, const std::function<bool()>& pred) {
  auto reached = [&] { return !until.IsZero() && Now() >= until; };
  if (pred()) return true;
  std::list<Waiter>::iterator me;
  {
    std::lock_guard reg(regMu_);
    me = waiters_.insert(waiters_.end(), Waiter{&cv, lock.mutex()});
    regCv_.notify_all();
  }
  // Advance wakes us holding our mutex, so no wake-up falls between the check and the wait.
  ctx.Wait(cv, lock, [&] { return pred() || reached(); });
  {
    std::lock_guard reg(regMu_);
    waiters_.erase(me);
    regCv_.notify_all();
  }
  return pred();
}

void FakeClock::wakeAll() {
  // A waiter holds its own mutex while it (un)registers, so taking the registry first and
  // the waiter's mutex second could deadlock; try_lock and start over instead.
  while (true) {
    std::unique_lock reg(regMu_);
    bool all = true;
    for (auto& w : waiters_) {
      std::unique_lock wl(*w.mu, std::try_to_lock);
      if (!wl.owns_lock()) {
        all = false;
        break;
      }
      w.cv->notify_all();
    }
    if (all) return;
    reg.unlock();
    std::this_thread::yield();
  }
}

void FakeClock::Advance(Duration d) {
  now_ += d.count();
  wakeAll();
}

void FakeClock::Set(Time t) {
  now_ = t.UnixNanos();
  wakeAll();
}

void FakeClock::AwaitWaiters(size_t n) {
  std::unique_lock reg(regMu_);
  regCv_.wait(reg, [&] { return waiters_.size() >= n; });
}

size_t FakeClock::Waiters() {
  std::lock_guard reg(regMu_);
  return waiters_.size();
}

}  // namespace fh::testing
