#include "base/thread_group.h"

#include <utility>

namespace fh {

void ThreadGroup::Go(std::function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  uint64_t key = next_++;
  // The thread reports its end under mu_, which is held until it is in threads_.
  threads_.emplace(key, std::jthread([this, key, fn = std::move(fn)] {
                     fn();
                     std::lock_guard done(mu_);
                     ended_.push_back(key);
                   }));
}

void ThreadGroup::reap() {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(mu_);
    for (uint64_t key : ended_) {
      // Missing when Join took the thread first.
      if (auto it = threads_.find(key); it != threads_.end()) {
        finished.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    ended_.clear();
  }
  // `finished` joins as it goes, outside the lock: a thread that has reported its end still
  // needs the lock to leave.
}

void ThreadGroup::Join() {
  // A second Join meanwhile returns only after the first has joined what it took.
  std::lock_guard joining(joinMu_);
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  all.clear();  // joins each
}

}  // namespace fh
