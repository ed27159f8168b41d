/*
 * Runs the scheduler against a fake clock and compares what it fires, and in which order, with
 * what was planned. The harness owns the clock, the scheduler and the loop's thread; callbacks on
 * that thread put a record into a channel, and the test thread takes the records out. A typical
 * test plans jobs, starts the loop, moves the clock and reads the records. To show that something
 * did not fire, tests plan a "sentinel" job for the same time or later and check what came before
 * it. Tests of planning alone skip the loop and ask NextRun.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace fh::scheduler {
namespace {

// Schedules are read in the clock's zone, and the harness clock starts from a time in this one.
// Read in UTC instead, a 10:01 job would land five hours off.
const Zone kZone = Zone::Fixed(-5 * 3600);

// Fixed to 5 January 2024; tests that reach another day build the time with FromCivil.
Time at(int h, int m, int s = 0) {
  return Time::FromCivil({2024, 1, 5, h, m, s}, kZone);
}

// The largest jitter a schedule allows, so a planned time shows the jitter it received.
Duration fullJitter(int64_t n) {
  // Returns the bound itself instead of a random draw, which makes planned times exact. Jobs added
  // without a jitter ask for 0 and are not delayed.
  return std::chrono::seconds(n);
}

// One recorded callback, handed from the loop's thread to the test's thread through the channel.
struct Fired {
  std::string id;
  core::RunTrigger trigger;  // empty for a one-shot job
  std::string label;         // what the one-shot job was planned with
};

// A scheduler on a fake clock whose loop runs on a thread of its own and records each call
// of the callback. Every wait on a fired job is bounded, so a missing fire fails instead of
// hanging; no wait depends on real time passing.
class Harness {
 public:
  explicit Harness(Time start, Cron::Jitter jitter = fullJitter) : clock(start), cron(clock, std::move(jitter)) {}
  // The loop's thread uses the scheduler, the context and the channel, so it must be joined before
  // those members are destroyed.
  ~Harness() { stop(); }

  // `hook` runs inside the callback; the call is recorded after it returns.
  void start(std::function<void(const std::string& id)> hook = {}) {
    loop = std::jthread([this, hook = std::move(hook)] {
      result = cron.Start(ctx, [this, hook](const Context& c, const std::string& id, core::RunTrigger trigger) {
        EXPECT_FALSE(c.Done());
        // The stop job is handled ahead of the hook and the record, so tests never see it in their
        // results.
        if (id == kStopJob) {
          ctx.Cancel();
          return;
        }
        if (hook) hook(id);
        // TrySend does not block: if the channel were full the expectation would fail, and the
        // loop would not hang in its callback.
        EXPECT_TRUE(fired.TrySend({id, trigger}));
      });
    });
    // Holds the test back until the loop is waiting, so jobs added or clock moves made afterwards
    // meet a loop that is already asleep.
    clock.AwaitWaiters(1);
  }

  Fired next() {
    auto f = fired.Recv(Context::Background().WithTimeout(10s));
    // The failure is not fatal, so a placeholder record is returned; its id matches no test job
    // and the caller's own comparison fails too.
    if (!f) {
      ADD_FAILURE() << "no job fired";
      return {"<none>", ""};
    }
    return *f;
  }

  // The ids fired up to and including `last`.
  std::vector<std::string> firedThrough(const std::string& last) {
    std::vector<std::string> ids;
    while (ids.empty() || ids.back() != last) {
      Fired f = next();
      // Without this exit a job that never fires would keep the loop going, at ten seconds a
      // round.
      if (f.id == "<none>") break;
      ids.push_back(f.id);
    }
    return ids;
  }

  // Looks at the channel once without waiting. The answer means something only after a sentinel
  // has been received, because records of jobs that ran before it are already in the channel by
  // then.
  bool nothingMoreFired() { return !fired.TryRecv().has_value(); }

  void add(const std::string& id, const char* expr, bool catchup = false, int64_t jitterSec = 0) {
    auto r = cron.Add({id, {.Cron = expr, .Catchup = catchup, .JitterSec = jitterSec}});
    // A fatal assertion leaves this helper, not the test that called it.
    ASSERT_TRUE(r) << r.error().message();
  }

  // A one-shot job that records its id and `label` when it runs; `then` runs first, inside it.
  void once(const std::string& id, Time at, std::string label = "", std::function<void()> then = {}) {
    cron.Once(id, at, [this, id, label = std::move(label), then = std::move(then)](const Context& c) {
      EXPECT_FALSE(c.Done());
      // Running `then` before the record means that whatever it planned or cancelled is in place
      // once the test has received the record.
      if (then) then();
      EXPECT_TRUE(fired.TrySend({id, core::RunTrigger(), label}));
    });
  }

  // Ends the context from inside the loop's own callback. Cancelling it from this thread
  // while the loop waits would be the plain way, but libstdc++ 12 as built by MinGW can lose
  // the wake-up of a stop-token wait ended from another thread (the stop callback's semaphore
  // under Wine), and the join would hang.
  void stop() {
    // Covers a harness that was never started and one already stopped by the test, so the
    // destructor can call this again.
    if (!loop.joinable()) return;
    // The next whole minute is at most one minute away, so the advance below reaches it: from
    // 10:00:30 the job is planned for 10:01 and the clock goes to 10:01:30. Source jobs planned
    // for the same instant run in order of id, so "a" still runs before "stop-the-loop" with a
    // live context; an id sorting after it would meet a cancelled one.
    auto r = cron.Add({kStopJob, {.Cron = "* * * * *"}});
    EXPECT_TRUE(r);
    clock.Advance(1min);
    loop.join();
  }

  static constexpr const char* kStopJob = "stop-the-loop";
  // Declared before the scheduler, which keeps a reference to it: the clock is built first and
  // destroyed last.
  testing::FakeClock clock;
  Cron cron;
  Context ctx = Context::Background();
  Channel<Fired> fired{4096};
  std::jthread loop;
  // Starts as an error, so a test that checks it passes only if Start really returned. It is
  // written by the loop's thread and may be read after the join in stop.
  Result<> result = Error("the loop did not return");
};

TEST(Scheduler, DueJobFiresAndIsPlannedAgainFromThePresent) {
  Harness h(at(10, 0, 30));
  h.add("a", "* * * * *");
  // Add plans on the calling thread, so the time is known before any loop runs.
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 1));
  h.start();

  h.clock.Set(at(10, 1));
  Fired f = h.next();
  EXPECT_EQ(f.id, "a");
  EXPECT_EQ(f.trigger, core::RunTrigger::kSchedule);
  // Reading this right after the record is no race: dispatch stores the new plan before it calls
  // any callback.
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 2));
}

TEST(Scheduler, MissedOccurrencesFireOnce) {
  Harness h(at(10, 0, 30));
  h.add("a", "* * * * *");
  h.start();

  h.clock.Set(at(11, 1));  // an hour of missed minutes, as after a sleeping machine
  EXPECT_EQ(h.next().id, "a");
  EXPECT_EQ(h.cron.NextRun("a").at, at(11, 2));
  // At 11:02 both jobs are due, and equal times are ordered by id, so "a" comes before "sentinel".
  // A backlog of missed minutes would show as further "a" records.
  h.add("sentinel", "2 11 * * *");
  h.clock.Set(at(11, 2));
  EXPECT_EQ(h.firedThrough("sentinel"), (std::vector<std::string>{"a", "sentinel"}));
  EXPECT_TRUE(h.nothingMoreFired());
}

TEST(Scheduler, LateFireIsCatchupOnlyBeyondTheThresholdAndWhenAllowed) {
  struct Case {
    const char* name;
    bool catchup;
    Duration late;
    std::string_view want;
  };
  // The job is planned for 10:01 and the clock jumps to 10:01 plus the lateness. The comparison
  // with the 90 second default is strict: exactly 90s is still a scheduled run, one nanosecond
  // more is a catch-up. Without permission even two hours late stays a scheduled run.
  const Case cases[] = {
      {"two minutes late", true, 2min, core::RunTrigger::kCatchup},
      {"thirty seconds late", true, 30s, core::RunTrigger::kSchedule},
      {"exactly the threshold", true, 90s, core::RunTrigger::kSchedule},
      {"just beyond the threshold", true, 90s + 1ns, core::RunTrigger::kCatchup},
      {"on time", true, Duration::zero(), core::RunTrigger::kSchedule},
      {"catch-up not allowed", false, 2h, core::RunTrigger::kSchedule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(at(10, 0, 30));
    h.add("a", "* * * * *", c.catchup);
    h.start();
    h.clock.Set(at(10, 1).Add(c.late));
    Fired f = h.next();
    EXPECT_EQ(f.id, "a");
    EXPECT_EQ(f.trigger, c.want);
  }
}

TEST(Scheduler, AddWhileTheLoopWaitsWithoutATimerReplansAtOnce) {
  Harness h(at(10, 0, 30));
  h.start();  // no job: the loop waits for a signal only
  // The signal sent by Add makes the loop work out its earliest time again. Without it the loop
  // would go on waiting with no timer, and moving the clock to 10:05 would wake nothing.
  h.add("a", "5 10 * * *");
  h.clock.Set(at(10, 5));
  EXPECT_EQ(h.next().id, "a");
}

TEST(Scheduler, AddReplacesTheExpressionAndThePlannedTime) {
  Harness h(at(10, 0, 30));
  h.add("a", "0 12 * * *");
  h.add("a", "30 10 * * *");
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 30));
  h.start();
  h.clock.Set(at(10, 30));
  EXPECT_EQ(h.next().id, "a");
  // Planned for the replaced time on purpose: a leftover 12:00 entry for "a" would sort ahead of
  // the sentinel and appear in the list.
  h.add("sentinel", "0 12 * * *");
  h.clock.Set(at(12, 0));
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"}) << "the replaced 12:00 plan is gone";
  EXPECT_EQ(h.cron.NextRun("a").at, Time::FromCivil({2024, 1, 6, 10, 30}, kZone));
}

TEST(Scheduler, FailedAddKeepsTheEarlierJob) {
  Harness h(at(10, 0, 30));
  h.add("a", "30 10 * * *");
  // The expression is parsed before the job table is touched, so an error leaves both the old job
  // and its plan as they were.
  auto r = h.cron.Add({"a", {.Cron = "61 * * * *"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(cron minute: value 61 out of range [0,59] in "61")");
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 30));
}

TEST(Scheduler, RemovedAndNeverMatchingJobsDoNotFire) {
  Harness h(at(10, 0, 30));
  h.add("removed", "1 10 * * *");
  // Parses, so Add accepts it, but it has no next time: the job is kept without an entry in the
  // plan, and NextRun reports it as not found.
  h.add("never", "0 0 31 4 *");
  h.add("sentinel", "2 10 * * *");
  EXPECT_TRUE(h.cron.Remove("removed"));
  EXPECT_TRUE(h.cron.Remove("never-added"));
  EXPECT_FALSE(h.cron.NextRun("removed").found);
  EXPECT_FALSE(h.cron.NextRun("never").found);
  EXPECT_FALSE(h.cron.NextRun("never-added").found);
  h.start();
  h.clock.Set(at(10, 2));
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"});
}

TEST(Scheduler, JitterDelaysThePlannedTime) {
  // The jitter function runs on the test's thread inside Add and on the loop's thread when a fired
  // job is planned again, so the list needs a lock.
  std::mutex mu;
  std::vector<int64_t> asked;
  Harness h(at(10, 0, 30), [&](int64_t n) {
    std::lock_guard lock(mu);
    asked.push_back(n);
    return std::chrono::seconds(n);
  });
  h.add("a", "1 10 * * *", false, 20);
  h.add("sentinel", "1 10 * * *");
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 1, 20));
  h.start();

  // One nanosecond before 10:01:20 the sentinel, due at 10:01 with no jitter, fires while "a" must
  // still wait.
  h.clock.Set(at(10, 1, 20).Add(-1ns));
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"});
  EXPECT_TRUE(h.nothingMoreFired());
  h.clock.Advance(1ns);
  EXPECT_EQ(h.next().id, "a");
  EXPECT_EQ(h.cron.NextRun("a").at, Time::FromCivil({2024, 1, 6, 10, 1, 20}, kZone));
  // Declared after the harness and so released before its destructor runs. That matters because
  // stopping the loop adds a job, which calls the jitter function and takes this mutex.
  std::lock_guard lock(mu);
  // The first 20 and 0 come from the two Add calls, the second 0 from planning the sentinel again
  // and the last 20 from planning "a" again. Asking NextRun draws no jitter.
  EXPECT_EQ(asked, (std::vector<int64_t>{20, 0, 0, 20}));
}

// A jitter from outside that the checks missed must neither overflow the clock (which stopped
// the schedule) nor delay a backup by more than a day; a negative one adds nothing.
TEST(Scheduler, JitterOutsideItsRangeIsHeldToIt) {
  struct Case {
    const char* name;
    int64_t jitterSec;
    Time planned;
  };
  // With the full jitter, the two large values are cut to 86400 seconds, so 10:01 on the 5th
  // becomes 10:01 on the 6th. The value -30 is raised to 0 and leaves 10:01 unchanged.
  const Case kCases[] = {
      {"past the clock's range", 9'300'000'000, Time::FromCivil({2024, 1, 6, 10, 1, 0}, kZone)},
      {"the largest number", INT64_MAX, Time::FromCivil({2024, 1, 6, 10, 1, 0}, kZone)},
      {"negative", -30, at(10, 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h(at(10, 0, 30));
    h.add("a", "1 10 * * *", false, c.jitterSec);
    EXPECT_EQ(h.cron.NextRun("a").at, c.planned);
  }
  // DefaultJitter limits its argument by itself, before it adds one to include the upper end;
  // adding one to INT64_MAX would overflow.
  EXPECT_LE(DefaultJitter(INT64_MAX), std::chrono::seconds(86400));
}

TEST(Scheduler, CallbackMayAddAndRemoveJobs) {
  Harness h(at(10, 0, 30));
  h.add("a", "* * * * *");
  h.start([&](const std::string& id) {
    if (id != "a") return;
    // By now "a" is already planned again for 10:02, so Remove has to erase that new entry as
    // well. Both calls take the scheduler's mutex, which is free while a callback runs.
    EXPECT_TRUE(h.cron.Remove("a"));
    auto r = h.cron.Add({"b", {.Cron = "3 10 * * *"}});
    EXPECT_TRUE(r);
  });
  h.clock.Set(at(10, 1));
  EXPECT_EQ(h.next().id, "a");
  h.clock.Set(at(10, 3));
  EXPECT_EQ(h.firedThrough("b"), std::vector<std::string>{"b"}) << "a was removed from inside its own callback";
}

TEST(Scheduler, DueJobsFireOneAfterAnotherInPlannedOrder) {
  Harness h(at(10, 0, 30));
  h.add("late", "3 10 * * *");
  h.add("early", "1 10 * * *");
  h.add("middle", "2 10 * * *");
  h.start();
  // One jump makes all three due in the same round. They were added in another order than their
  // times, so the result shows the order of the plan.
  h.clock.Set(at(10, 5));
  EXPECT_EQ(h.firedThrough("late"), (std::vector<std::string>{"early", "middle", "late"}));
}

TEST(Scheduler, StartReturnsWhenTheContextEndsAndJobsStay) {
  Harness h(at(10, 0, 30));
  h.add("a", "5 10 * * *");
  h.start();
  // Stopping moves the clock to 10:01:30, short of 10:05, so "a" has not fired and its plan must
  // be unchanged.
  h.stop();
  EXPECT_TRUE(h.result) << h.result.error().message();
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 5));
}

TEST(Scheduler, DefaultJitterIsAWholeNumberOfSecondsUpToNInclusive) {
  EXPECT_EQ(DefaultJitter(0), Duration::zero());
  EXPECT_EQ(DefaultJitter(-5), Duration::zero());
  std::set<int64_t> seen;
  // With four equally likely values, the chance that 400 draws miss one of them is about 4 in
  // 10^50, so the exact comparison below is stable.
  for (int i = 0; i < 400; ++i) {
    Duration d = DefaultJitter(3);
    ASSERT_EQ(d % std::chrono::seconds(1), Duration::zero());
    seen.insert(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_EQ(seen, (std::set<int64_t>{0, 1, 2, 3}));
}

TEST(SchedulerOnce, FiresOnceAtItsTimeAndNeverAgain) {
  Harness h(at(10, 0, 30));
  h.start();
  h.once("retry", at(10, 1, 20));
  // Due one nanosecond before "retry", so its record marks a round in which "retry" was not yet
  // due.
  h.once("sentinel", at(10, 1, 20).Add(-1ns));
  h.clock.Set(at(10, 1, 20).Add(-1ns));
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"}) << "not a nanosecond early";
  h.clock.Advance(1ns);
  Fired f = h.next();
  EXPECT_EQ(f.id, "retry");
  EXPECT_EQ(f.trigger, core::RunTrigger()) << "a one-shot job is not a source's scheduled run";

  h.add("later", "5 10 * * *");
  h.clock.Set(at(10, 5));
  EXPECT_EQ(h.firedThrough("later"), std::vector<std::string>{"later"}) << "it ran once and is gone";
}

TEST(SchedulerOnce, SameIDReplacesTheTimeAndTheTrigger) {
  Harness h(at(10, 0, 30));
  h.once("sooner", at(10, 5), "replaced");
  h.once("sooner", at(10, 2), "kept");
  h.once("later", at(10, 3), "replaced");
  h.once("later", at(10, 7), "kept");
  h.start();

  h.clock.Set(at(10, 2));
  Fired f = h.next();
  EXPECT_EQ(f.id, "sooner");
  EXPECT_EQ(f.label, "kept");
  // Added at 10:02 for 10:05, the time "sooner" first had; the round at 10:05 also passes the old
  // 10:03 of "later".
  h.once("sentinel", at(10, 5));
  h.clock.Set(at(10, 5));
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"})
      << "neither the replaced 10:03 nor the replaced 10:05 plan is left";
  h.clock.Set(at(10, 7));
  f = h.next();
  EXPECT_EQ(f.id, "later");
  EXPECT_EQ(f.label, "kept");
}

TEST(SchedulerOnce, CancelledJobNeverRuns) {
  Harness h(at(10, 0, 30));
  h.once("cancelled", at(10, 2));
  // Cancelled before the loop starts, unlike "second" below, which is cancelled in the middle of a
  // round.
  h.cron.Cancel("cancelled");
  h.cron.Cancel("never-planned");
  // Both fall due in one round; the first cancels the second before the loop takes it.
  h.once("first", at(10, 1), "", [&] { h.cron.Cancel("second"); });
  h.once("second", at(10, 1, 30));
  h.once("sentinel", at(10, 3));
  h.start();
  // When "first" runs, "second" is already in the round's list of due jobs. It is skipped because
  // each one-shot job is looked up again just before it runs.
  h.clock.Set(at(10, 3));
  EXPECT_EQ(h.firedThrough("sentinel"), (std::vector<std::string>{"first", "sentinel"}));
  EXPECT_TRUE(h.nothingMoreFired());
}

TEST(SchedulerOnce, JobWhoseTimeHasPassedRunsAtOnce) {
  struct Case {
    const char* name;
    Time planned;
  };
  const Case kCases[] = {
      {"planned in the past", at(9, 0)},
      {"the zero time", Time()},
      {"the present", at(10, 0, 30)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h(at(10, 0, 30));
    h.start();
    // The clock is not moved here: the signal sent by Once wakes the loop, which finds a time that
    // is not after the present. The zero time is replaced by the present first, since as a plan it
    // would mean that nothing is waiting.
    h.once("due", c.planned);
    EXPECT_EQ(h.next().id, "due");
  }
}

TEST(SchedulerOnce, FiresAfterAClockJumpPastIt) {
  Harness h(at(10, 0, 30));
  h.once("retry", at(10, 5));
  h.start();
  h.clock.Set(Time::FromCivil({2024, 1, 7, 8, 0}, kZone));  // the machine slept two days
  EXPECT_EQ(h.next().id, "retry");
  // A second run of "retry" would be recorded ahead of this sentinel.
  h.once("sentinel", Time::FromCivil({2024, 1, 7, 8, 1}, kZone));
  h.clock.Advance(1min);
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"});
}

TEST(SchedulerOnce, DueJobsOfBothKindsRunInPlannedOrder) {
  Harness h(at(10, 0, 30));
  h.add("cron", "1 10 * * *");
  h.once("before", at(10, 0, 45));
  h.once("after", at(10, 2));
  h.start();
  // Source jobs and one-shot jobs are collected separately and then merged by time, which puts
  // 10:00:45, 10:01 and 10:02 in sequence across the two kinds.
  h.clock.Set(at(10, 5));
  EXPECT_EQ(h.firedThrough("after"), (std::vector<std::string>{"before", "cron", "after"}));
}

TEST(SchedulerOnce, JobMayPlanItselfAgainFromInsideItsRun) {
  Harness h(at(10, 0, 30));
  int runs = 0;
  std::function<void()> again = [&] {
    // The job's entry is removed before its callback runs, so planning the same id here creates a
    // new entry that nothing erases afterwards. The first run plans 10:02; the second finds the
    // count at 2 and plans nothing.
    if (++runs < 2) h.once("tick", h.clock.Now().Add(1min), "", again);
  };
  h.once("tick", at(10, 1), "", again);
  h.start();
  h.clock.Set(at(10, 1));
  EXPECT_EQ(h.next().id, "tick");
  h.clock.Advance(1min);
  EXPECT_EQ(h.next().id, "tick");
  // A third run would have been planned for 10:03 and would come before this one.
  h.once("sentinel", at(10, 4));
  h.clock.Set(at(10, 4));
  EXPECT_EQ(h.firedThrough("sentinel"), std::vector<std::string>{"sentinel"});
}

TEST(SchedulerOnce, OneShotIDsAreApartFromTheSourcesJobs) {
  Harness h(at(10, 0, 30));
  h.add("a", "2 10 * * *");
  h.once("a", at(10, 1));
  // Sources and one-shot jobs live in separate tables, so Cancel removes the one-shot "a" and
  // leaves the source's 10:02 plan. Remove on "b" below is the mirror case.
  h.cron.Cancel("a");
  EXPECT_EQ(h.cron.NextRun("a").at, at(10, 2)) << "cancelling a one-shot job leaves the source's job";
  h.once("b", at(10, 1));
  h.add("b", "2 10 * * *");
  EXPECT_TRUE(h.cron.Remove("b"));
  h.start();
  h.clock.Set(at(10, 2));
  EXPECT_EQ(h.firedThrough("a"), (std::vector<std::string>{"b", "a"}))
      << "removing the source's job leaves the one-shot job";
  EXPECT_TRUE(h.nothingMoreFired());
}

}  // namespace
}  // namespace fh::scheduler
