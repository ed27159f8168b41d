#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "base/signals.h"

namespace fh {

// A thread waits for the signals with sigtimedwait, so no handler runs in signal context;
// the short timeout lets it notice that the watch is being released.
struct SignalWatch::Impl {
  sigset_t set{};
  sigset_t previous{};
  std::jthread thread;
};

SignalWatch::SignalWatch(Context ctx) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->previous);
  impl_->thread = std::jthread([set = impl_->set, ctx](std::stop_token st) {
    timespec wait{0, 200'000'000};
    while (!st.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) ctx.Cancel();
    }
  });
}

SignalWatch::~SignalWatch() {
  impl_->thread.request_stop();
  impl_->thread.join();
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace fh
