/*
 * Polls against a steady-clock deadline, so changing the system time cannot stretch the wait.
 */
#include "testing/eventually.h"

#include <thread>

namespace fh::testing {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    if (step.count() > 0) {
      std::this_thread::sleep_for(step);
    } else {
      std::this_thread::yield();
    }
  }
  // A zero limit skips the loop, leaving just this look.
  return cond();
}

}  // namespace fh::testing
