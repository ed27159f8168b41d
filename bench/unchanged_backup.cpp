// A scheduled backup of a source that has not changed since its last backup, with change
// detection on (the fingerprint walk), against a bare "kopia snapshot create" of the same
// unchanged tree into a repository that already holds its snapshot. The agent's side is the
// orchestrator as the agent builds it: Kopia through the engine, the SQLite state database,
// the live folder and the walk detector; the time is the whole RunBackup call. Rounds
// alternate which side goes first. Then the walk alone on a tree of `walk files` empty files
// (100 per folder), as the cost of the detector on a large source.
// Goal: unchanged backup / bare Kopia <= 0.25.
//   unchanged_backup [files=20000] [MiB=200] [rounds=5] [walk files=1000000]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

#include "bench/engine_common.h"
#include "changedet/walk/walk.h"
#include "engine/kopia/kopia.h"
#include "orchestrator/orchestrator.h"
#include "process/process.h"
#include "snapshot/live/live.h"
#include "state/sqlite/store.h"

using namespace fh;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "unchanged_backup: %s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

double bare(const fs::path& base, std::vector<std::string> args) {
  process::Command c{.Program = bench::kopiaPath(),
                     .Args = std::move(args),
                     .Env = {"KOPIA_CONFIG_PATH=" + (base / "kopia.config").string(),
                             "KOPIA_CACHE_DIRECTORY=" + (base / "cache").string(), "KOPIA_CHECK_FOR_UPDATES=false",
                             "KOPIA_PASSWORD=pw", "KOPIA_LOG_DIR=" + (base / "logs").string()}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = process::Run(Context::Background(), c, {}, {});
  if (!r) die("bare kopia", r.error());
  return bench::secondsSince(t0);
}

// The agent's side: its repository, state database and the source backed up once for real.
class AgentSide {
 public:
  AgentSide(const fs::path& base, const std::string& root) {
    auto ctx = Context::Background();
    auto eng = engine::kopia::Engine::New(bench::kopiaPath(), base.string(), "");
    if (auto r = eng->InitRepository(ctx, "pw", {}); !r) die("init", r.error());
    auto s = eng->Connect(ctx, "pw", {});
    if (!s) die("connect", s.error());
    session_ = *s;
    auto st = state::sqlite::Store::Open((base / "state.db").string());
    if (!st) die("state", st.error());
    store_ = std::move(*st);
    src_.ID = "tree";
    src_.Name = "Tree";
    src_.Paths = {root};
    src_.Enabled = true;
    if (auto r = store_->UpsertSource(ctx, src_); !r) die("source", r.error());
    orch_ = orchestrator::New(orchestrator::Deps{session_,
                                                 std::make_shared<snapshot::live::Provider>(),
                                                 store_,
                                                 nullptr,
                                                 changedet::walk::New(),
                                                 {},
                                                 {"off", ""},
                                                 ""},
                              orchestrator::Options{.FullBackupEvery = std::chrono::hours(24)});
    auto first = Backup();
    if (first.Attempt != 1) die("first backup", Error("it was not a real snapshot"));
  }
  ~AgentSide() {
    (void)session_->Close();
    (void)store_->Close();
  }

  // One scheduled backup as the agent runs it, with the source as stored (its cursor).
  core::Run Backup() {
    auto ctx = Context::Background();
    auto stored = store_->GetSource(ctx, src_.ID);
    if (!stored) die("source", stored.error());
    auto out = orch_->RunBackup(ctx, core::RunTrigger(core::RunTrigger::kSchedule), *stored);
    if (out.Err) die("backup", *out.Err);
    return out.Run;
  }

 private:
  std::shared_ptr<engine::Session> session_;
  std::shared_ptr<state::sqlite::Store> store_;
  std::shared_ptr<orchestrator::Orchestrator> orch_;
  core::Source src_;
};

void emptyFiles(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    auto dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i)));
  }
}

double walkSeconds(const fs::path& root) {
  auto t0 = std::chrono::steady_clock::now();
  auto fp = changedet::walk::Fingerprint(Context::Background(), root.string());
  if (!fp) die("walk", fp.error());
  return bench::secondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  int walkFiles = argc > 4 ? std::atoi(argv[4]) : 1'000'000;
  auto work = fs::temp_directory_path() / fmt::format("fh-unchanged-bench-{}", std::random_device()());
  auto root = work / "tree";
  std::printf("generating %d files, %zu MiB ...\n", files, mib);
  bench::makeTree(root, files, mib << 20);

  AgentSide agent(work / "agent", root.string());
  auto bareBase = work / "bare";
  if (auto r = engine::kopia::Engine::New(bench::kopiaPath(), bareBase.string(), "")
                   ->InitRepository(Context::Background(), "pw", {});
      !r) {
    die("init", r.error());
  }
  bare(bareBase, {"snapshot", "create", root.string(), "--json"});  // the bare side's first snapshot

  std::vector<double> agentTimes, bareTimes, ratios;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    auto timeAgent = [&] {
      auto t0 = std::chrono::steady_clock::now();
      core::Run run = agent.Backup();
      a = bench::secondsSince(t0);
      if (run.Attempt != 0) die("unchanged backup", Error("Kopia was started for an unchanged source"));
    };
    if (i % 2 == 0) {
      timeAgent();
      b = bare(bareBase, {"snapshot", "create", root.string(), "--json"});
    } else {
      b = bare(bareBase, {"snapshot", "create", root.string(), "--json"});
      timeAgent();
    }
    std::printf("round %d: unchanged backup through the agent %.3f s, bare kopia snapshot create %.3f s\n", i + 1, a,
                b);
    agentTimes.push_back(a);
    bareTimes.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf(
      "unchanged %d-file source: agent median %.3f s, bare kopia median %.3f s, median of the rounds' ratios %.3f "
      "(goal <= 0.25)\n",
      files, bench::median(agentTimes), bench::median(bareTimes), bench::median(ratios));
  std::printf("walk of the %d-file source alone: %.3f s\n", files, walkSeconds(root));

  if (walkFiles > 0) {
    auto big = work / "big";
    std::printf("generating %d empty files ...\n", walkFiles);
    emptyFiles(big, walkFiles);
    double cold = walkSeconds(big);  // the first walk after writing them: the metadata is cached anyway
    double warm = walkSeconds(big);
    std::printf("walk of %d files in %d folders: %.2f s, again %.2f s (%.2f us per entry)\n", walkFiles,
                (walkFiles + 99) / 100, cold, warm, warm * 1e6 / (walkFiles + (walkFiles + 99) / 100));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
