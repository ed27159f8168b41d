// Ending a context when the user presses Ctrl+C or the process is asked to terminate.
#pragma once

#include <memory>

#include "base/context.h"

namespace fh {

// While it lives, an interrupt (SIGINT, Ctrl+C) or termination request (SIGTERM, Ctrl+Break,
// console close) cancels the context. Create it before starting other threads (on POSIX
// the signals are blocked for every thread created afterwards). One at a time per process.
class SignalWatch {
 public:
  explicit SignalWatch(Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fh
