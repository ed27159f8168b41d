// Scheduler costs with 10,000 registered sources: one Add, a dispatch of 1,000 due jobs, and
// the CPU the loop uses while it waits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "scheduler/scheduler.h"
#include "testing/fake_clock.h"

namespace {

using fh::scheduler::Cron;
using fh::scheduler::Job;

constexpr int kSources = 10'000;

// Far from any start time used here: 1 January, 03:00.
constexpr const char* kFarAway = "0 3 1 1 *";

void addFarJobs(Cron& cron, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (!cron.Add({"far-" + std::to_string(i), {.Cron = kFarAway, .JitterSec = 300}})) std::abort();
  }
}

void bmAddWith10000Sources(benchmark::State& state) {
  Cron cron;
  addFarJobs(cron, 0, kSources);
  fh::Context ctx = fh::Context::Background();
  std::jthread loop(
      [&] { (void)cron.Start(ctx, [](const fh::Context&, const std::string&, fh::core::RunTrigger) {}); });
  int i = 0;
  for (auto _ : state) {
    // Replaces an existing job: parse, plan with jitter, re-index, wake the loop.
    auto r = cron.Add({"far-" + std::to_string(i++ % kSources), {.Cron = "15 2 * * 1-5", .JitterSec = 300}});
    benchmark::DoNotOptimize(r);
  }
  ctx.Cancel();
}
BENCHMARK(bmAddWith10000Sources)->Unit(benchmark::kMicrosecond);

void bmDispatch1000DueOf10000(benchmark::State& state) {
  fh::testing::FakeClock clock(fh::Time::FromCivil({2024, 2, 10, 10, 0, 30}, fh::Zone::Fixed(3600)));
  Cron cron(clock, [](int64_t) { return fh::Duration::zero(); });
  for (int i = 0; i < 1000; ++i) {
    if (!cron.Add({"due-" + std::to_string(i), {.Cron = "* * * * *"}})) std::abort();
  }
  addFarJobs(cron, 1000, kSources);
  std::mutex mu;
  std::condition_variable cv;
  int64_t fired = 0;
  fh::Context ctx = fh::Context::Background();
  std::jthread loop([&] {
    (void)cron.Start(ctx, [&](const fh::Context&, const std::string&, fh::core::RunTrigger) {
      std::lock_guard lock(mu);
      if (++fired % 1000 == 0) cv.notify_one();
    });
  });
  clock.AwaitWaiters(1);
  int64_t want = 0;
  for (auto _ : state) {
    want += 1000;
    clock.Advance(std::chrono::minutes(1));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fired >= want; });
  }
  ctx.Cancel();
  state.SetItemsProcessed(want);
}
BENCHMARK(bmDispatch1000DueOf10000)->Unit(benchmark::kMicrosecond);

// CPU time of the whole process while the loop waits for the earliest of 10,000 jobs.
void reportIdleCPU() {
  Cron cron;
  addFarJobs(cron, 0, kSources);
  fh::Context ctx = fh::Context::Background();
  std::jthread loop(
      [&] { (void)cron.Start(ctx, [](const fh::Context&, const std::string&, fh::core::RunTrigger) {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop settle into its wait
  std::clock_t before = std::clock();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::clock_t used = std::clock() - before;
  ctx.Cancel();
  std::cout << "idle loop with " << kSources << " jobs: " << 1000.0 * static_cast<double>(used) / CLOCKS_PER_SEC
            << " ms CPU over 2 s of waiting\n";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  reportIdleCPU();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
