#include "base/context.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace fh {

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::atomic<bool> expired{false};
  // Keeps the link to the parent alive: the parent's stop stops this source.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

namespace {

// One thread for the whole process stops contexts whose deadline passed, so that a
// deadline wakes the same stop callbacks as a cancel does.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *timer;
  }

  void Add(Context::SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    pending_.emplace(when, std::move(s));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    cv_.notify_all();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        auto when = first->first;
        cv_.wait_until(lock, st, when, [&] { return pending_.begin()->first < when; });
        continue;
      }
      auto weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) {
        if (!s->source.stop_requested()) {
          s->expired = true;
          s->source.request_stop();
        }
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<Context::State>> pending_;
  std::jthread thread_;
};

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> parentWeak = state_;
  child->link.emplace(state_->source.get_token(), std::function<void()>([weak, parentWeak] {
                        auto c = weak.lock();
                        if (!c) return;
                        auto p = parentWeak.lock();
                        if (p && p->expired) c->expired = true;
                        c->source.request_stop();
                      }));
  return Context(child);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = WithCancel();
  if (c.state_->deadline && *c.state_->deadline <= deadline) return c;
  c.state_->deadline = deadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    c.state_->expired = true;
    c.state_->source.request_stop();
  } else {
    DeadlineTimer::Get().Add(deadline, c.state_);
  }
  return c;
}

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  // The timer thread may not have caught up with a deadline that has just passed.
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

Result<> Context::Err() const {
  if (!Done()) return {};
  if (state_->expired || (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline)) {
    return Error(kDeadlineExceeded);
  }
  return Error(kCanceled);
}

std::stop_token Context::token() const { return state_->source.get_token(); }

std::optional<Context::SteadyTime> Context::Deadline() const { return state_->deadline; }

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  cv.wait_until(lock, token(), until, [] { return false; });
  return !Done() && std::chrono::steady_clock::now() >= until;
}

}  // namespace fh
