// Backup through the engine against a bare "kopia snapshot create" of the same tree: the first
// backup, an unchanged second one and three more after another 1 % of the files was touched
// each time; then a restore of the whole first snapshot into a new folder against a bare
// "kopia restore", and once more against a bare "kopia restore" with the engine's flags (atomic
// writes, progress lines), which tells Kopia's own cost of those flags from the engine's; every
// restore starts with Kopia's content cache empty, as after a backup. Each round starts both sides
// on new repositories and runs them step by step, the two sides of a step back to back on the same tree, the side that
// goes first swapping at every step and every round, so that both meet the same caches and the same load. Prints every
// round with the Kopia starts of the engine's backups, then the best times and the median of the paired ratios.
//   engine_backup [files=20000] [MiB=1024] [rounds=3]
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

#include "bench/engine_common.h"
#include "engine/kopia/kopia.h"
#include "process/process.h"

using namespace fh;

namespace {

[[noreturn]] void die(const char* what, const Error& e) {
  std::fprintf(stderr, "engine_backup: %s: %s\n", what, e.message().c_str());
  std::exit(1);
}

engine::Outcome wait(engine::Streams s) {
  auto ctx = Context::Background();
  while (s.Progress->Recv(ctx)) {
  }
  return *s.Result->Recv(ctx);
}

// Runs bare Kopia; its standard output goes to `out` when given.
double bare(const std::filesystem::path& base, std::vector<std::string> args, std::string* out = nullptr) {
  process::Command c{.Program = bench::kopiaPath(),
                     .Args = std::move(args),
                     .Env = {"KOPIA_CONFIG_PATH=" + (base / "kopia.config").string(),
                             "KOPIA_CACHE_DIRECTORY=" + (base / "cache").string(), "KOPIA_CHECK_FOR_UPDATES=false",
                             "KOPIA_PASSWORD=pw", "KOPIA_LOG_DIR=" + (base / "logs").string()}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = process::Run(Context::Background(), c,
                        [&](std::string_view b) {
                          if (out) out->append(b);
                        },
                        {});
  if (!r) std::fprintf(stderr, "bare kopia: %s\n", r.error().message().c_str());
  return bench::secondsSince(t0);
}

// Gives 1 % of the files (those whose place in the walk is `which` modulo 100) a new
// modification time, so the next backup of each side reads them again; the content stays, as
// after an editor saved them unchanged. Both sides then see the same tree with the same times.
void touchOnePercent(const std::filesystem::path& root, int which) {
  auto when = std::filesystem::file_time_type::clock::now();
  int i = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && i++ % 100 == which) std::filesystem::last_write_time(e.path(), when);
  }
}

// Starts a restore as on a machine whose Kopia cache does not hold the backed-up data (a
// backup does not put it there): the content cache a restore before filled is emptied, and
// what earlier steps wrote reaches the disk first, so that neither side pays for the other.
void coldRestore(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::remove_all(base / "cache" / "contents", ec);
  ::sync();
}

// Kopia starts so far under `base`: Kopia writes one log file per command into its log folder.
int kopiaStarts(const std::filesystem::path& base) {
  std::error_code ec;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(base / "logs" / "cli-logs", ec)) {
    if (e.path().filename().string().starts_with("kopia-")) ++n;
  }
  return n;
}

// The 1 %-changed backup is repeated, each time on another 1 % of the files: it is short, so
// a round gives several paired samples of it.
constexpr int kChangedRepeats = 3;

// One round's times in seconds: the first, unchanged second and 1 %-changed backups, and the
// two restores of the first (on the bare side the second has the engine's flags).
struct Times {
  double first = 0, second = 0, restore = 0, restoreFlagged = 0;
  std::vector<double> changed;
};

// The engine side: a new engine creates its repository, as the agent does on its first start.
class EngineSide {
 public:
  EngineSide(const std::filesystem::path& base, const std::string& root) : base_(base) {
    auto ctx = Context::Background();
    auto eng = engine::kopia::Engine::New(bench::kopiaPath(), base.string(), "");
    if (auto r = eng->InitRepository(ctx, "pw", {}); !r) die("init", r.error());
    auto s = eng->Connect(ctx, "pw", {});
    if (!s) die("connect", s.error());
    session_ = *s;
    // Compression off: a fresh repository's default policy, which the bare side runs with,
    // does not compress either.
    req_ = {.ClientID = "bench", .SourceName = "tree", .Root = root, .Compression = {"off", ""}};
  }
  ~EngineSide() { (void)session_->Close(); }

  // Seconds of one backup; its Kopia starts are added to `starts`.
  double Backup(int& starts) {
    int before = kopiaStarts(base_);
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait(session_->Backup(Context::Background(), req_));
    double took = bench::secondsSince(t0);
    if (r.Err) die("engine backup", *r.Err);
    if (firstID_.empty()) firstID_ = r.SnapshotID;
    starts += kopiaStarts(base_) - before;
    return took;
  }
  double Restore(const std::string& folder) {
    coldRestore(base_);
    auto t0 = std::chrono::steady_clock::now();
    auto r =
        wait(session_->Restore(Context::Background(), {.SnapshotID = firstID_, .Target = (base_ / folder).string()}));
    double took = bench::secondsSince(t0);
    if (r.Err) die("engine restore", *r.Err);
    return took;
  }

 private:
  std::filesystem::path base_;
  std::shared_ptr<engine::Session> session_;
  engine::BackupRequest req_;
  std::string firstID_;
};

// Bare Kopia on a repository created the same way.
class BareSide {
 public:
  BareSide(const std::filesystem::path& base, std::string root) : base_(base), root_(std::move(root)) {
    auto eng = engine::kopia::Engine::New(bench::kopiaPath(), base.string(), "");
    if (auto r = eng->InitRepository(Context::Background(), "pw", {}); !r) die("init", r.error());
  }
  double Backup() {
    std::string out;
    double took = bare(base_, {"snapshot", "create", root_, "--json"}, &out);
    if (firstID_.empty()) firstID_ = out.substr(out.find("\"id\":\"") + 6, 32);
    return took;
  }
  double Restore(const std::string& folder) {
    coldRestore(base_);
    return bare(base_, {"restore", firstID_, (base_ / folder).string()});
  }
  // With the flags the engine gives Kopia's restore.
  double RestoreFlagged(const std::string& folder) {
    coldRestore(base_);
    return bare(base_, {"restore", "--progress", "--progress-update-interval=1s", "--mode=local",
                        "--write-files-atomically", firstID_, (base_ / folder).string()});
  }

 private:
  std::filesystem::path base_;
  std::string root_;
  std::string firstID_;
};

// Runs the two sides of one step back to back, in the order `engineFirst` says, so that both
// meet the machine in the same state.
void runPair(bool engineFirst, const std::function<double()>& engineStep, const std::function<double()>& bareStep,
             double& engineTime, double& bareTime) {
  if (engineFirst) {
    engineTime = engineStep();
    bareTime = bareStep();
  } else {
    bareTime = bareStep();
    engineTime = engineStep();
  }
}

// One round on new repositories; `flip` chooses which side goes first in the first step,
// and every later step swaps the order again.
std::pair<Times, Times> runRound(const std::filesystem::path& dir, const std::string& root, bool flip, int& starts) {
  EngineSide engineSide(dir / "engine", root);
  BareSide bareSide(dir / "bare", root);
  Times e, b;
  bool engineFirst = !flip;
  auto step = [&](auto engineStep, auto bareStep, double& et, double& bt) {
    runPair(engineFirst, engineStep, bareStep, et, bt);
    engineFirst = !engineFirst;
  };
  step([&] { return engineSide.Backup(starts); }, [&] { return bareSide.Backup(); }, e.first, b.first);
  step([&] { return engineSide.Backup(starts); }, [&] { return bareSide.Backup(); }, e.second, b.second);
  for (int i = 0; i < kChangedRepeats; ++i) {
    touchOnePercent(root, i);
    double et = 0, bt = 0;
    step([&] { return engineSide.Backup(starts); }, [&] { return bareSide.Backup(); }, et, bt);
    e.changed.push_back(et);
    b.changed.push_back(bt);
  }
  step([&] { return engineSide.Restore("restored"); }, [&] { return bareSide.Restore("restored"); }, e.restore,
       b.restore);
  step([&] { return engineSide.Restore("restored-again"); }, [&] { return bareSide.RestoreFlagged("restored-again"); },
       e.restoreFlagged, b.restoreFlagged);
  return {e, b};
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  auto work = std::filesystem::temp_directory_path() / fmt::format("fh-engine-bench-{}", std::random_device()());
  auto root = work / "tree";
  std::printf("generating %d files, %zu MiB ...\n", files, mib);
  bench::makeTree(root, files, mib << 20);

  constexpr double kNone = std::numeric_limits<double>::max();
  struct Best {
    double first = kNone, second = kNone, changed = kNone, restore = kNone, restoreFlagged = kNone;
    void Take(const Times& t) {
      first = std::min(first, t.first);
      second = std::min(second, t.second);
      for (double c : t.changed) changed = std::min(changed, c);
      restore = std::min(restore, t.restore);
      restoreFlagged = std::min(restoreFlagged, t.restoreFlagged);
    }
  } bestEngine, bestBare;
  // Each step's engine time over the bare time of the same step.
  std::vector<double> firstRatios, secondRatios, changedRatios, restoreRatios, flaggedRatios;
  for (int i = 0; i < rounds; ++i) {
    auto dir = work / fmt::format("round{}", i);
    int starts = 0;
    auto [e, b] = runRound(dir, root.string(), i % 2 == 1, starts);
    auto list = [](const std::vector<double>& v) {
      std::string s;
      for (double x : v) s += fmt::format("{}{:.2f}", s.empty() ? "" : "/", x);
      return s;
    };
    std::printf(
        "round %d: engine %.2f s + %.2f s + %s s, restore %.2f s / %.2f s (%d Kopia starts for %d backups); "
        "bare kopia %.2f s + %.2f s + %s s, restore %.2f s / with the engine's flags %.2f s\n",
        i + 1, e.first, e.second, list(e.changed).c_str(), e.restore, e.restoreFlagged, starts, 2 + kChangedRepeats,
        b.first, b.second, list(b.changed).c_str(), b.restore, b.restoreFlagged);
    std::fflush(stdout);
    firstRatios.push_back(e.first / b.first);
    secondRatios.push_back(e.second / b.second);
    for (size_t j = 0; j < e.changed.size(); ++j) changedRatios.push_back(e.changed[j] / b.changed[j]);
    restoreRatios.push_back(e.restore / b.restore);
    flaggedRatios.push_back(e.restoreFlagged / b.restoreFlagged);
    bestEngine.Take(e);
    bestBare.Take(b);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  auto line = [](const char* what, double e, double b, const std::vector<double>& ratios, const char* goal) {
    std::printf("%-26s best engine %7.2f s   best bare kopia %7.2f s   ratio %.3f   median ratio %.3f   %s\n", what, e,
                b, e / b, bench::median(ratios), goal);
  };
  line("first backup", bestEngine.first, bestBare.first, firstRatios, "(goal <= 1.05)");
  line("unchanged second backup", bestEngine.second, bestBare.second, secondRatios, "");
  line("1 % of files changed", bestEngine.changed, bestBare.changed, changedRatios, "(goal <= 1.10)");
  line("restore of the first", bestEngine.restore, bestBare.restore, restoreRatios, "(goal <= 1.05)");
  line("  bare with engine's flags", bestEngine.restoreFlagged, bestBare.restoreFlagged, flaggedRatios,
       "(the engine's own steps)");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
