/*
 * Puts a job registry through starting, updating, stopping, finishing, listing and expiry. A job
 * enters with Start, which yields a context and a record; later calls address that record by its
 * Life.ID until Finish closes it and List or Reap drops it once its hour has passed. The fixture
 * drives the registry with a fake clock, so ages are exact and nothing sleeps. Names of dropped
 * jobs are collected by the release callback, which lets a test see what expiry let go.
 */
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "testing/fake_clock.h"

namespace fh::jobs {
namespace {

struct Job {
  Lifecycle Life;
  std::string Name;
  int Progress = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before reg_, which is built with this clock and a callback that writes to released_.
  // Members are destroyed in reverse order, so both outlive the registry.
  testing::FakeClock clock_{Time::FromUnix(1'700'000'000)};
  std::vector<std::string> released_;
  Registry<Job> reg_{[](Job* j) { return &j->Life; }, [this](Job j) { released_.push_back(j.Name); }, 1h, clock_};
};

TEST_F(RegistryTest, StartRegistersARunningJobWithAFreshId) {
  auto [ctx, job] = reg_.Start(Job{{}, "a"});
  EXPECT_TRUE(std::regex_match(job.Life.ID, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(job.Life.State, State::kRunning);
  EXPECT_EQ(job.Life.StartedAt, clock_.Now());
  EXPECT_FALSE(job.Life.FinishedAt);
  EXPECT_FALSE(ctx.Done());
  auto [ctx2, job2] = reg_.Start(Job{{}, "b"});
  EXPECT_NE(job.Life.ID, job2.Life.ID);
  // The start value 1'700'000'000 reads as 2023-11-14T22:13:20Z. A running job's JSON has no
  // finish time and no error key.
  EXPECT_EQ(json::Marshal(json::Encode(job.Life)),
            R"({"id":")" + job.Life.ID + R"(","state":"running","startedAt":"2023-11-14T22:13:20Z"})");
}

TEST_F(RegistryTest, FinishRecordsTheOutcome) {
  struct Case {
    const char* name;
    bool withErr;
    bool cancelled;
    std::string_view state;
    const char* error;
  };
  // The cancelled flag outranks the error, and the error text is then dropped: the last case
  // passes "restore: disk full" yet expects an empty string.
  static constexpr Case kCases[] = {
      {"success", false, false, State::kSucceeded, ""},
      {"failure", true, false, State::kFailed, "restore: disk full"},
      {"cancelled wins over success", false, true, State::kCancelled, ""},
      {"cancelled wins over failure", true, true, State::kCancelled, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, job] = reg_.Start(Job{});
    // Moves the clock between start and finish, so a FinishedAt copied from StartedAt would be
    // noticed.
    clock_.Advance(5s);
    std::optional<Error> err;
    if (c.withErr) err = Error("disk full").wrap("restore");
    reg_.Finish(job.Life.ID, err, c.cancelled);
    auto got = reg_.Get(job.Life.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Life.State, c.state);
    EXPECT_EQ(got->Life.Error, c.error);
    EXPECT_EQ(got->Life.FinishedAt, clock_.Now());
    EXPECT_TRUE(ctx.Done()) << "finishing releases the job's context";
    EXPECT_FALSE(reg_.Stop(job.Life.ID)) << "a finished job cannot be stopped";
  }
}

TEST_F(RegistryTest, StopCancelsTheContextButLeavesTheStateToFinish) {
  auto [ctx, job] = reg_.Start(Job{});
  EXPECT_TRUE(reg_.Stop(job.Life.ID));
  EXPECT_TRUE(reg_.Stop(job.Life.ID)) << "stopping again while the work is still returning";
  EXPECT_TRUE(ctx.Done());
  // Stop signals the context and nothing more. The record stays running until the work returns and
  // Finish is called, which is why a second Stop still succeeds.
  EXPECT_EQ(reg_.Get(job.Life.ID)->Life.State, State::kRunning);
  EXPECT_FALSE(reg_.Stop("0000000000000000"));
  reg_.Finish("0000000000000000", std::nullopt, false);  // unknown ids do nothing
  EXPECT_FALSE(reg_.Get("0000000000000000"));
}

TEST_F(RegistryTest, UpdatesAfterTheFinishAreDropped) {
  auto [ctx, job] = reg_.Start(Job{});
  reg_.Update(job.Life.ID, [](Job& j) { j.Progress = 40; });
  reg_.Finish(job.Life.ID, std::nullopt, false);
  reg_.Update(job.Life.ID, [](Job& j) { j.Progress = 90; });
  EXPECT_EQ(reg_.Get(job.Life.ID)->Progress, 40);
}

TEST_F(RegistryTest, ExpiredJobsGoAtTheNextListOnly) {
  auto [c1, old] = reg_.Start(Job{{}, "old"});
  auto [c2, recent] = reg_.Start(Job{{}, "recent"});
  auto [c3, running] = reg_.Start(Job{{}, "running"});
  reg_.Finish(old.Life.ID, std::nullopt, false);
  clock_.Advance(2min);
  reg_.Finish(recent.Life.ID, std::nullopt, false);
  // The limit is 60 minutes: 2 + 59 = 61 puts "old" past it, while "recent" is still inside at 59.
  clock_.Advance(59min);  // old finished 61 minutes ago, recent 59
  EXPECT_TRUE(reg_.Get(old.Life.ID)) << "Get does not reap";
  auto list = reg_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "running");
  EXPECT_EQ(list[1].Name, "recent");
  EXPECT_FALSE(reg_.Get(old.Life.ID));
  EXPECT_EQ(released_, std::vector<std::string>{"old"});
  // Ten more hours take "recent" past the limit too, so Reap counts one. "running" has no finish
  // time to measure from and stays.
  clock_.Advance(10h);
  EXPECT_EQ(reg_.Reap(), 1) << "a running job never expires";
}

TEST_F(RegistryTest, ListShowsRunningJobsFirstNewestFirst) {
  std::vector<std::string> ids;
  for (const char* name : {"r1", "f1", "r2", "f2"}) {
    ids.push_back(reg_.Start(Job{{}, name}).second.Life.ID);
    // Distinct start times make "newest first" well defined. Both finishes below happen at the
    // same instant, so finish time cannot be what puts f2 ahead of f1.
    clock_.Advance(1s);
  }
  reg_.Finish(ids[1], std::nullopt, false);
  reg_.Finish(ids[3], Error("x"), false);
  std::vector<std::string> names;
  for (const auto& j : reg_.List()) names.push_back(j.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"r2", "r1", "f2", "f1"}));
}

TEST_F(RegistryTest, ConcurrentJobsKeepTheirOwnRecords) {
  constexpr int kThreads = 8;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        auto [ctx, job] = reg_.Start(Job{{}, std::to_string(t)});
        reg_.Update(job.Life.ID, [i](Job& j) { j.Progress = i; });
        // Even rounds end as cancelled and odd ones as succeeded; Done() must hold for both.
        reg_.Finish(job.Life.ID, std::nullopt, i % 2 == 0);
        reg_.List();
      }
    });
  }
  // Destroying the jthreads joins them, so the list below is read after the last Finish. The clock
  // never moves here, so nothing expires and 8 * 50 = 400 records remain.
  threads.clear();
  auto list = reg_.List();
  EXPECT_EQ(list.size(), size_t{kThreads * 50});
  for (const auto& j : list) EXPECT_TRUE(j.Life.State.Done());
}

}  // namespace
}  // namespace fh::jobs
