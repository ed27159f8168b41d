// A bounded, closable queue between threads: Go's buffered channel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace fh {

// Channel<T> holds at most `capacity` values (at least one). Any number of senders and
// receivers may use it from any thread. After Close, sends fail and receivers drain what is
// left, then see the end. Whoever produces the values closes the channel.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. False when it was closed or the context ended.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || q_.size() < capacity_; }) || closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Never blocks: false when the channel is full or closed, and the value is dropped.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next value; none when the channel is closed and drained, or the context ended.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked();
  }

  // Like Recv, but also gives up when `clock` reaches `until` (the zero time: no limit).
  std::optional<T> RecvUntil(const Context& ctx, Clock& clock, Time until) {
    std::unique_lock lock(mu_);
    if (!clock.WaitUntil(ctx, cv_, lock, until, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace fh
