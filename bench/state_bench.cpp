// State store costs: listing a source's runs in a database of a million runs, and the writes
// of one run's life.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "base/files.h"
#include "state/sqlite/database.h"
#include "state/sqlite/store.h"

namespace {

using fh::state::sqlite::Database;
using fh::state::sqlite::Store;

// 100 × 10,000 gives the million rows of the big database. The read benchmarks draw a source index
// from 0 to kSources - 1, and bmListRuns25 needs kRunsPerSource to be at least 25.
constexpr int kSources = 100;
constexpr int kRunsPerSource = 10'000;

// Path of `name` in a scratch folder made on the first call and shared by all later ones; the
// random number keeps processes apart.
std::filesystem::path scratch(const std::string& name) {
  static const auto kDir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fh-state-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return kDir / name;
}

void die(const fh::Error& e) {
  std::cerr << "state_bench: " << e.message() << "\n";
  std::exit(1);
}

template <class T>
T must(fh::Result<T> r) {
  // die() exits the process, so the value is taken only from a successful result.
  if (!r) die(r.error());
  return std::move(*r);
}

void must(fh::Result<> r) {
  if (!r) die(r.error());
}

std::string sourceID(int i) {
  return "source-" + std::to_string(i);
}

// A store whose file holds kSources × kRunsPerSource runs, loaded in one transaction on a
// second connection (the store's own writes are one transaction per statement).
Store& bigStore() {
  // The static's initializer loads the rows once; later calls return the same open store.
  static std::unique_ptr<Store> store = [] {
    std::string dsn = fh::PathToUtf8(scratch("big.db"));
    // The store is opened first because nothing here creates the run table that the INSERT below
    // is prepared against.
    auto s = must(Store::Open(dsn));
    Database db = must(Database::Open(dsn));
    must(db.ExecScript("BEGIN"));
    auto st = must(
        db.Prepare("INSERT INTO run(id, source_id, state, trigger, attempt, snapshot_id, bytes_scanned, started_at, "
                   "updated_at, finished_at) VALUES(?,?,?,?,?,?,?,?,?,?)"));
    const int64_t start = 1'700'000'000'000'000'000;
    // Runs are the outer loop, so the sources' rows lie interleaved in the table instead of in one
    // block per source.
    for (int r = 0; r < kRunsPerSource; ++r) {
      for (int src = 0; src < kSources; ++src) {
        // Start times are one minute (60'000'000'000 ns) apart across all rows: run 2 of source 3
        // starts 2 * 100 + 3 = 203 minutes after `start`, and one source's runs are 100 minutes
        // apart.
        int64_t t = start + (int64_t{r} * kSources + src) * 60'000'000'000;
        // SQLite takes no new bindings on a statement that has been stepped until it is reset.
        st.Reset();
        st.Bind("run-" + std::to_string(src) + "-" + std::to_string(r))
            .Bind(sourceID(src))
            .Bind(std::string_view("SUCCEEDED"))
            .Bind(std::string_view("schedule"))
            .Bind(int64_t{1})
            .Bind("k" + std::to_string(r))
            .Bind(int64_t{123456789})
            .Bind(std::optional<int64_t>(t))
            .Bind(std::optional<int64_t>(t + 1))
            .Bind(std::optional<int64_t>(t + 2));
        must(st.Exec());
      }
    }
    // Until this commit the store's own connection can't see the rows, and closing without it
    // would roll them back.
    must(db.ExecScript("COMMIT"));
    must(db.Close());
    return s;
  }();
  return *store;
}

void bmListRuns25(benchmark::State& state) {
  Store& store = bigStore();
  fh::Context ctx = fh::Context::Background();
  // The fixed seed draws the same sequence of sources in each process, so results stay comparable.
  std::mt19937 gen(1);
  for (auto _ : state) {
    auto runs = store.ListRuns(ctx, sourceID(static_cast<int>(gen() % kSources)), 25);
    if (!runs || runs->size() != 25) state.SkipWithError("ListRuns did not return 25 runs");
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(bmListRuns25)->Unit(benchmark::kMicrosecond);

void bmLatestRun(benchmark::State& state) {
  Store& store = bigStore();
  fh::Context ctx = fh::Context::Background();
  std::mt19937 gen(2);
  for (auto _ : state) {
    auto run = store.LatestRun(ctx, sourceID(static_cast<int>(gen() % kSources)));
    // Two failures are told apart from a hit: an error in the result, and a successful query that
    // found no run.
    if (!run || !run->has_value()) state.SkipWithError("LatestRun found nothing");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(bmLatestRun)->Unit(benchmark::kMicrosecond);

// One run's life as the orchestrator writes it: the source (new cursor), the queued run and
// four state changes, on a file database with WAL and synchronous=NORMAL.
void bmRunLifecycle(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. Each
  // call gets a new database file, so the run IDs, which restart at run-0, don't collide.
  static std::atomic<int> files{0};
  auto store = must(Store::Open(fh::PathToUtf8(scratch("life-" + std::to_string(files++) + ".db"))));
  fh::Context ctx = fh::Context::Background();
  fh::core::Source src{.ID = "s1", .Name = "Documents", .Paths = {"C:\\Users\\a\\Documents"}, .Enabled = true};
  int64_t n = 0;
  for (auto _ : state) {
    // The cursor differs in each iteration, so the upsert has a changed value to write.
    src.LastUSN = n;
    must(store->UpsertSource(ctx, src));
    fh::core::Run run{.ID = "run-" + std::to_string(n++), .SourceID = "s1", .State = "QUEUED", .Trigger = "schedule"};
    // `n` was already raised while the ID was built: run-0 starts 1 ns after the base time, run-1
    // 2 ns after.
    run.StartedAt = fh::Time::FromUnixNanos(1'700'000'000'000'000'000 + n);
    must(store->CreateRun(ctx, run));
    for (const char* s : {"PREPARING", "RUNNING", "FINALIZING", "SUCCEEDED"}) {
      run.State = s;
      must(store->UpdateRun(ctx, run));
    }
  }
  state.SetLabel("per run: 1 UpsertSource + 1 CreateRun + 4 UpdateRun");
}
BENCHMARK(bmRunLifecycle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << "loading " << kSources * kRunsPerSource << " runs across " << kSources << " sources...\n";
  // The first call to bigStore() is here, so the load comes after the message above and before any
  // benchmark runs.
  auto plan = must(bigStore().ExplainListRuns(fh::Context::Background()));
  std::cout << "query plan of ListRuns / LatestRun:\n";
  for (const auto& line : plan) std::cout << "  " << line << "\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // scratch("") is the folder with a trailing separator; parent_path() strips that and yields the
  // folder itself.
  std::filesystem::remove_all(scratch("").parent_path(), ec);
  return 0;
}
