// A registry of long-running jobs with ids, states, cancellation and expiry.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/string_enum.h"
#include "base/time.h"
#include "crypto/random.h"

namespace fh::jobs {

class State : public StringEnum<State> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kRunning = "running";
  static constexpr std::string_view kSucceeded = "succeeded";
  static constexpr std::string_view kFailed = "failed";
  static constexpr std::string_view kCancelled = "cancelled";
  // True for the three finished states.
  bool Done() const { return *this == kSucceeded || *this == kFailed || *this == kCancelled; }
};

// The part every job record starts with; its keys sit at the top level of the job's JSON.
struct Lifecycle {
  std::string ID;  // 16 lowercase hexadecimal characters
  jobs::State State;
  std::string Error;  // text of a failed job
  Time StartedAt;
  std::optional<Time> FinishedAt;  // absent until the job finished
};
template <class V>
void JsonFields(V& v, Lifecycle& r) {
  v("id", r.ID);
  v("state", r.State);
  v("error", r.Error, json::kOmitEmpty);
  v("startedAt", r.StartedAt);
  v("finishedAt", r.FinishedAt, json::kOmitEmpty);
}

// 8 random bytes as 16 hexadecimal characters.
inline std::string NewID() {
  return crypto::RandomHex(8);
}

// Registry keeps every job of type T, started or finished, until a finished job has been
// finished longer than its time-to-live and a Start or List reaps it. One mutex guards the
// jobs, their cancel functions and every job record; callers get copies. The work itself and
// the release hook run outside the lock. Thread-safe; never fails: unknown ids are "not found".
template <class T>
class Registry {
 public:
  using LifeFunc = std::function<Lifecycle*(T*)>;
  using ReleaseFunc = std::function<void(T)>;

  // `life` gives access to a job's lifecycle part; `release`, when set, is called for each job
  // removed by expiry; `clock` stamps starts and finishes.
  Registry(LifeFunc life, ReleaseFunc release, Duration ttl, Clock& clock)
      : life_(std::move(life)), release_(std::move(release)), ttl_(ttl), clock_(clock) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers `job` as running under a new id. The returned context belongs to the job, not to
  // any request, so the job outlives the request that started it; Stop cancels it.
  std::pair<Context, T> Start(T job) {
    Reap();
    Context ctx = Context::Background().WithCancel();
    std::lock_guard lock(mu_);
    Lifecycle* l = life_(&job);
    l->ID = NewID();
    l->State = State::kRunning;
    l->StartedAt = clock_.Now();
    l->FinishedAt.reset();
    l->Error.clear();
    cancel_.emplace(l->ID, ctx);
    auto [it, _] = jobs_.insert_or_assign(l->ID, std::move(job));
    return {ctx, it->second};
  }

  // Applies `change` to the job while it is running; progress after the finish is dropped.
  void Update(const std::string& id, const std::function<void(T&)>& change) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || life_(&it->second)->State != State::kRunning) return;
    change(it->second);
  }

  // Ends a job: "cancelled" when `cancelled`, else "failed" with the error's text when `err`
  // is set, else "succeeded"; then releases its context. An unknown id does nothing.
  void Finish(const std::string& id, const std::optional<Error>& err, bool cancelled) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Lifecycle* l = life_(&it->second);
    l->FinishedAt = clock_.Now();
    if (cancelled) {
      l->State = State::kCancelled;
    } else if (err) {
      l->State = State::kFailed;
      l->Error = err->message();
    } else {
      l->State = State::kSucceeded;
    }
    if (auto c = cancel_.find(id); c != cancel_.end()) {
      c->second.Cancel();
      cancel_.erase(c);
    }
  }

  // Cancels a running job's context; false when the job is unknown or has finished. The state
  // changes only when the job's work returns and Finish records it.
  bool Stop(const std::string& id) {
    std::lock_guard lock(mu_);
    auto c = cancel_.find(id);
    if (c == cancel_.end()) return false;
    c->second.Cancel();
    return true;
  }

  // A copy of the job; does not reap, so an expired job stays reachable until the next
  // Start or List.
  std::optional<T> Get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
  }

  // Copies of all jobs: running ones first, then finished ones; the later start first in each.
  std::vector<T> List() {
    Reap();
    std::vector<T> out;
    {
      std::lock_guard lock(mu_);
      out.reserve(jobs_.size());
      for (const auto& [id, job] : jobs_) out.push_back(job);
    }
    std::sort(out.begin(), out.end(), [this](T& a, T& b) {
      const Lifecycle* la = life_(&a);
      const Lifecycle* lb = life_(&b);
      bool ra = la->State == State::kRunning, rb = lb->State == State::kRunning;
      if (ra != rb) return ra;
      return la->StartedAt > lb->StartedAt;
    });
    return out;
  }

  // Removes the finished jobs whose finish lies more than the time-to-live back; returns how many.
  int Reap() {
    std::vector<T> removed;
    {
      std::lock_guard lock(mu_);
      Time cutoff = clock_.Now().Add(-ttl_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        Lifecycle* l = life_(&it->second);
        if (l->State != State::kRunning && l->FinishedAt && *l->FinishedAt < cutoff) {
          cancel_.erase(it->first);
          removed.push_back(std::move(it->second));
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (release_) {
      for (auto& job : removed) release_(std::move(job));
    }
    return static_cast<int>(removed.size());
  }

 private:
  LifeFunc life_;
  ReleaseFunc release_;
  Duration ttl_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, T> jobs_;
  std::map<std::string, Context> cancel_;
};

}  // namespace fh::jobs
