// The injectable clock: the current time and timed waits that a fake clock can drive.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace fh {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in the machine's local zone.
  virtual Time Now() const = 0;
  // With `lock` held on the mutex that guards `pred`'s state, waits on `cv` until pred()
  // holds, this clock reaches `until` (the zero time: no limit) or `ctx` ends. Returns pred().
  // Whoever changes pred's state notifies `cv` under that mutex, as for any wait.
  virtual bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         Time until, const std::function<bool()>& pred) = 0;
  // Waits `d` on this clock; false when the context ended first.
  bool Sleep(const Context& ctx, Duration d);
};

// The real clock (local zone). Shared by the whole process; thread-safe.
Clock& SystemClock();

}  // namespace fh
