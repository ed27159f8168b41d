#include "scheduler/scheduler.h"

#include "base/jitter.h"
#include "core/ranges.h"

#include <algorithm>
#include <vector>

namespace fh::scheduler {

Duration DefaultJitter(int64_t n) {
  if (n <= 0) return Duration::zero();
  n = std::min(n, core::kMaxJitterSec);
  return Jitter(std::chrono::seconds(n + 1), 1s);  // n itself included
}

Cron::Cron(Clock& clock, Jitter j, Duration late) : now_(clock), jitter_(std::move(j)), lateThreshold_(late) {}

Time Cron::planLocked(const jobState& st, Time from) const {
  NextTime n = st.sc.Next(from);
  if (!n.found) return Time();
  // A jitter from outside is held to its range: seconds beyond it would overflow the clock.
  return n.at.Add(jitter_(core::Clamp(st.job.Schedule.JitterSec, 0, core::kMaxJitterSec)));
}

void Cron::setNextLocked(const std::string& id, jobState& st, Time next) {
  if (!st.next.IsZero()) plan_.erase({st.next, id});
  st.next = next;
  if (!next.IsZero()) plan_.emplace(next, id);
}

void Cron::poke() {
  // One pending signal is enough: the loop re-plans from the whole job set.
  (void)wake_.TrySend({});
}

Result<> Cron::Add(const Job& job) {
  auto sc = parseCron(job.Schedule.Cron);
  if (!sc) return std::move(sc.error());
  {
    std::lock_guard lock(mu);
    auto [it, inserted] = jobs_.try_emplace(job.SourceID);
    jobState& st = it->second;
    st.job = job;
    st.sc = *sc;
    // A replaced job loses its old planned time.
    setNextLocked(job.SourceID, st, planLocked(st, now_.Now()));
  }
  poke();
  return Ok();
}

Result<> Cron::Remove(std::string_view sourceID) {
  {
    std::lock_guard lock(mu);
    if (auto it = jobs_.find(sourceID); it != jobs_.end()) {
      setNextLocked(it->first, it->second, Time());
      jobs_.erase(it);
    }
  }
  poke();
  return Ok();
}

void Cron::Once(const std::string& id, Time at, Trigger trigger) {
  {
    std::lock_guard lock(mu);
    // The zero time stands for "never" in the plan's waits; a job planned for it is due now.
    if (at.IsZero()) at = now_.Now();
    auto [it, inserted] = onces_.try_emplace(id);
    if (!inserted) oncePlan_.erase({it->second.at, id});
    it->second = OnceState{at, std::move(trigger)};
    oncePlan_.emplace(at, id);
  }
  poke();
}

void Cron::Cancel(std::string_view id) {
  {
    std::lock_guard lock(mu);
    if (auto it = onces_.find(id); it != onces_.end()) {
      oncePlan_.erase({it->second.at, it->first});
      onces_.erase(it);
    }
  }
  poke();
}

NextTime Cron::NextRun(std::string_view sourceID) const {
  std::lock_guard lock(mu);
  auto it = jobs_.find(sourceID);
  if (it == jobs_.end() || it->second.next.IsZero()) return {};
  return {it->second.next, true};
}

Result<> Cron::Start(const Context& ctx, Fire fire) {
  while (true) {
    Time earliest;
    {
      std::lock_guard lock(mu);
      earliest = earliestLocked();
    }
    // The zero time waits without a timer, for a wake signal or the end of the context. A
    // time already past ends the wait at once unless a wake signal is pending.
    if (wake_.RecvUntil(ctx, now_, earliest)) continue;
    if (ctx.Done()) return Ok();
    Time t = now_.Now();
    if (!earliest.IsZero() && t >= earliest) dispatch(ctx, fire, t);
  }
}

Time Cron::earliestLocked() const {
  Time earliest;
  if (!plan_.empty()) earliest = plan_.begin()->first;
  if (!oncePlan_.empty() && (earliest.IsZero() || oncePlan_.begin()->first < earliest)) {
    earliest = oncePlan_.begin()->first;
  }
  return earliest;
}

void Cron::dispatch(const Context& ctx, const Fire& fire, Time t) {
  struct DueJob {
    Time at;
    std::string id;
    core::RunTrigger trigger;  // empty for a one-shot job
    bool once = false;
  };
  std::vector<DueJob> due;
  {
    std::lock_guard lock(mu);
    for (auto it = plan_.begin(); it != plan_.end() && it->first <= t; ++it) {
      due.push_back({it->first, it->second, core::RunTrigger::kSchedule});
    }
    // Re-planned only after collecting, so a job planned again at or before t (a negative
    // jitter) waits for the next round instead of holding this one.
    for (DueJob& j : due) {
      jobState& st = jobs_.at(j.id);
      if (st.job.Schedule.Catchup && t.Sub(st.next) > lateThreshold_) j.trigger = core::RunTrigger::kCatchup;
      // Planned from the present: occurrences missed while the machine slept fire once.
      setNextLocked(j.id, st, planLocked(st, t));
    }
    for (auto it = oncePlan_.begin(); it != oncePlan_.end() && it->first <= t; ++it) {
      due.push_back({it->first, it->second, core::RunTrigger(), true});
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const DueJob& a, const DueJob& b) { return a.at < b.at; });
  for (const DueJob& j : due) {
    if (!j.once) {
      fire(ctx, j.id, j.trigger);
    } else if (Trigger trigger = takeDueOnce(j.id, t)) {
      trigger(ctx);
    }
  }
}

Trigger Cron::takeDueOnce(const std::string& id, Time t) {
  // Taken one at a time, just before it runs: an earlier callback of this round may have
  // cancelled it or planned it for later.
  std::lock_guard lock(mu);
  auto it = onces_.find(id);
  if (it == onces_.end() || t < it->second.at) return {};
  Trigger trigger = std::move(it->second.trigger);
  oncePlan_.erase({it->second.at, id});
  onces_.erase(it);
  return trigger;
}

}  // namespace fh::scheduler
