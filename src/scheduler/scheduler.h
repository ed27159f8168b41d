// The cron scheduler: one loop that sleeps until the earliest planned run of any source and
// fires the sources that are due.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/types.h"
#include "scheduler/cron.h"

namespace fh::scheduler {

struct Job {
  std::string SourceID;
  core::Schedule Schedule;
};

// Called on the scheduler's loop with the loop's context; the loop waits for it to return.
// It may call Add and Remove.
using Fire = std::function<void(const Context& ctx, const std::string& sourceID, core::RunTrigger trigger)>;

// What a one-shot job does when its time comes. Called on the scheduler's loop with the loop's
// context, like Fire, and under the same rules: the loop waits for it, and it may call Add,
// Remove, Once and Cancel (also to plan itself again).
using Trigger = std::function<void(const Context& ctx)>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Registers or replaces the job of job.SourceID. Fails only when the expression does not parse.
  virtual Result<> Add(const Job& job) = 0;
  // The planned time of a source; not found when it has no job or its job never fires.
  virtual NextTime NextRun(std::string_view sourceID) const = 0;
  // Forgets the job of a source; never fails, also for an id that was never added.
  virtual Result<> Remove(std::string_view sourceID) = 0;
  // Plans `trigger` to run once when the clock reaches `at` (at once for a time that has passed
  // or the zero time), replacing the one-shot job of the same id with its time. One-shot ids are
  // their own set, apart from the sources' jobs. Nothing of them is kept across a restart.
  virtual void Once(const std::string& id, Time at, Trigger trigger) = 0;
  // Forgets the one-shot job `id`: a job cancelled before the loop took it to run never runs.
  // Never fails, also for an id that is not planned.
  virtual void Cancel(std::string_view id) = 0;
  // Runs the loop until ctx ends, then returns success; the jobs of both kinds stay planned.
  // Call once, on a thread of its own.
  virtual Result<> Start(const Context& ctx, Fire fire) = 0;
};

// Whole seconds from 0 to n inclusive, uniformly drawn; zero for n <= 0.
Duration DefaultJitter(int64_t n);

// The Scheduler. A due job fires once however many occurrences were missed (the machine
// slept, the loop was late) and is planned again from the present; a job that allows catch-up
// and fires more than lateThreshold after its planned time fires as "catchup". One-shot jobs
// share the loop and the clock: the due jobs of both kinds run one after another in the order
// of their planned times.
//
// Thread-safe: every method but Start may be called from any thread, also from inside a
// callback; `mu` is never held while a callback runs.
class Cron final : public Scheduler {
 public:
  using Jitter = std::function<Duration(int64_t seconds)>;

  // The clock gives the current time (its zone is the zone schedules are read in) and times
  // the loop's waits; it must outlive the scheduler.
  explicit Cron(Clock& clock = SystemClock(), Jitter jitter = DefaultJitter, Duration lateThreshold = 90s);

  Result<> Add(const Job& job) override;
  NextTime NextRun(std::string_view sourceID) const override;
  Result<> Remove(std::string_view sourceID) override;
  void Once(const std::string& id, Time at, Trigger trigger) override;
  void Cancel(std::string_view id) override;
  Result<> Start(const Context& ctx, Fire fire) override;

 private:
  struct jobState {
    Job job;
    cronSchedule sc;
    Time next;  // the zero time: never
  };

  struct OnceState {
    Time at;
    Trigger trigger;
  };

  // Next after `from` plus the job's jitter, or the zero time.
  Time planLocked(const jobState& st, Time from) const;
  void setNextLocked(const std::string& id, jobState& st, Time next);
  // The earliest planned time of either kind; the zero time when nothing is planned.
  Time earliestLocked() const;
  void dispatch(const Context& ctx, const Fire& fire, Time now);
  // Takes the one-shot job `id` out of the plan when it is still due at `t`.
  Trigger takeDueOnce(const std::string& id, Time t);
  void poke();

  mutable std::mutex mu;
  std::map<std::string, jobState, std::less<>> jobs_;
  // The planned jobs ordered by time, so the loop finds the earliest without a scan.
  std::set<std::pair<Time, std::string>> plan_;
  std::map<std::string, OnceState, std::less<>> onces_;
  std::set<std::pair<Time, std::string>> oncePlan_;  // as `plan_`, for the one-shot jobs
  Channel<std::monostate> wake_{1};
  Clock& now_;
  const Jitter jitter_;
  const Duration lateThreshold_;
};

}  // namespace fh::scheduler
