// Cancellation and deadlines passed as the first argument of anything that blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace fh {

class Context;

// A function registered to run when a context ends. Destroying the handle deregisters it;
// when the function is running on another thread at that moment, the destructor waits for it
// to return, so whatever the function uses may be destroyed right after. Movable.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& o) noexcept;
  CancelCallback& operator=(CancelCallback&& o) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();
  void reset();

 private:
  friend class Context;
  struct Impl;
  CancelCallback(std::shared_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

// A Context ends when it is cancelled, when its parent ends, or when its deadline passes;
// every function registered with OnCancel then runs once, in each of these cases. Copies
// share one state. Thread-safe.
//
// The standard library's stop tokens are not used: with MinGW's libstdc++ a
// condition_variable_any wait on a stop token can miss the stop, so contexts keep their own
// callbacks and wake their waits themselves.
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
  std::optional<SteadyTime> Deadline() const;

  // Runs `fn` once when the context ends; at once, on this thread, when it already has.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  // Waits for `d` or the end of the context; true when the full time passed.
  bool SleepFor(Duration d) const;
  // With `lock` held, waits on `cv` until `pred()` holds or the context ends; returns pred().
  // Whoever changes pred's state notifies `cv` under the same mutex.
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
            const std::function<bool()>& pred) const;
  // As Wait, also giving up at `until` (steady clock).
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime until,
                 const std::function<bool()>& pred) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until,
            const std::function<bool()>& pred) const;
  std::shared_ptr<State> state_;
};

}  // namespace fh
