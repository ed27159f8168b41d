// Cancellation and deadlines passed as the first argument of anything that blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/time.h"

namespace fh {

// A Context ends when it is cancelled, when its parent ends, or when its deadline passes;
// then its stop token is stopped, so stop callbacks (ending a child process, waking a wait)
// run in every case. Copies share one state. Thread-safe.
class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A fresh root that ends only when cancelled.
  static Context Background();

  // A child that ends with this context or when cancelled itself.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or this context's, if earlier).
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(Duration d) const;

  // Ends this context and its children; never its parent.
  void Cancel() const;
  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; an empty result before.
  Result<> Err() const;
  std::stop_token token() const;
  std::optional<SteadyTime> Deadline() const;

  // Waits for `d` or the end of the context; true when the full time passed.
  bool SleepFor(Duration d) const;
  // Waits on `cv` with `lock` held until `pred()` holds or the context ends; returns pred().
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class Lock, class Pred>
bool Context::Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
  auto dl = Deadline();
  if (dl) return cv.wait_until(lock, token(), *dl, pred);
  return cv.wait(lock, token(), pred);
}

}  // namespace fh
