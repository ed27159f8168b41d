#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace fh {

struct Context::State {
  std::mutex mu;
  std::condition_variable ran;  // a callback finished running
  std::atomic<bool> done{false};
  bool expired = false;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  uint64_t runningID = 0;
  std::thread::id runningThread;
  CancelCallback parentLink;  // the registration that ends this context with its parent
  bool timerStop = false;     // the state is going: the deadline timer returns at once
  std::condition_variable timerWake;
  // Ends the context at its deadline. It holds no reference to the state, which stops and
  // joins it on destruction, so a context dropped before its deadline leaves no thread behind.
  std::jthread timer;

  ~State() {
    {
      std::lock_guard lock(mu);
      timerStop = true;
    }
    timerWake.notify_all();
    if (timer.joinable()) timer.join();
  }

  void startTimer(SteadyTime when) {
    timer = std::jthread([this, when] {
      std::unique_lock lock(mu);
      // A context that ends sooner (cancelled, or by its parent) needs no timer any more.
      if (timerWake.wait_until(lock, when, [&] { return timerStop || done.load(); })) return;
      lock.unlock();
      cancel(true);
    });
  }

  // Registers `fn`; when the context has ended, does not register and answers 0.
  uint64_t add(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done) return 0;
    uint64_t id = nextID++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // Running right now on another thread: wait, so its captures stay valid until it returns.
    if (runningID == id && runningThread != std::this_thread::get_id()) {
      ran.wait(lock, [&] { return runningID != id; });
    }
  }

  void cancel(bool byDeadline) {
    std::unique_lock lock(mu);
    if (done) return;
    expired = byDeadline;
    done = true;
    timerWake.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      runningID = id;
      runningThread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      runningID = 0;
      ran.notify_all();
    }
  }
};

struct CancelCallback::Impl {
  static Context::State* state(const std::shared_ptr<void>& p) { return static_cast<Context::State*>(p.get()); }
};

CancelCallback::CancelCallback(CancelCallback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelCallback::~CancelCallback() {
  reset();
}

void CancelCallback::reset() {
  if (state_ && id_ != 0) Impl::state(state_)->remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  return Context(std::make_shared<State>());
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> parentWeak = state_;
  auto propagate = [weak, parentWeak] {
    auto c = weak.lock();
    if (!c) return;
    auto p = parentWeak.lock();
    bool byDeadline = false;
    if (p) {
      std::lock_guard lock(p->mu);
      byDeadline = p->expired;
    }
    c->cancel(byDeadline);
  };
  uint64_t id = state_->add(propagate);
  if (id == 0) {
    propagate();
  } else {
    child->parentLink = CancelCallback(state_, id);
  }
  return Context(child);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = WithCancel();
  if (c.state_->deadline && *c.state_->deadline <= deadline) return c;
  c.state_->deadline = deadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    c.state_->cancel(true);
  } else {
    c.state_->startTimer(deadline);
  }
  return c;
}

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

void Context::Cancel() const {
  state_->cancel(false);
}

bool Context::Done() const {
  if (state_->done) return true;
  // The timer thread may not have caught up with a deadline that has just passed.
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

Result<> Context::Err() const {
  if (!Done()) return {};
  bool expired = false;
  {
    std::lock_guard lock(state_->mu);
    expired = state_->expired;
  }
  if (expired || (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline)) {
    return Error(kDeadlineExceeded);
  }
  return Error(kCanceled);
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  return state_->deadline;
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  uint64_t id = state_->add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return CancelCallback(state_, id);
}

bool Context::wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until,
                   const std::function<bool()>& pred) const {
  std::optional<SteadyTime> limit = state_->deadline;
  if (until) limit = limit ? std::min(*limit, *until) : *until;
  while (true) {
    if (pred()) return true;
    if (Done() || (limit && std::chrono::steady_clock::now() >= *limit)) return false;
    // The callback takes the waiter's mutex before notifying, so it cannot slip in between
    // the checks above and the wait below.
    std::mutex* m = lock.mutex();
    uint64_t id = state_->add([&cv, m] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    if (id == 0) return pred();
    auto ready = [&] { return pred() || state_->done.load(); };
    if (limit) {
      cv.wait_until(lock, *limit, ready);
    } else {
      cv.wait(lock, ready);
    }
    // Deregistering may wait for the callback, which needs the mutex: release it meanwhile.
    lock.unlock();
    state_->remove(id);
    lock.lock();
  }
}

bool Context::Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& pred) const {
  return wait(cv, lock, std::nullopt, pred);
}

bool Context::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, SteadyTime until,
                        const std::function<bool()>& pred) const {
  return wait(cv, lock, until, pred);
}

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  WaitUntil(cv, lock, until, [] { return false; });
  return !Done() && std::chrono::steady_clock::now() >= until;
}

}  // namespace fh
