// Backup through the engine against a bare "kopia snapshot create" of the same tree into a
// fresh repository: the first backup, an unchanged second one and a third after 1 % of the
// files were rewritten; then a restore of the whole first snapshot into a new folder against
// a bare "kopia restore". Each round starts both sides on new repositories, and the side that
// goes first alternates so that neither gains from the other's warm caches. Prints every
// round, then the best times and the median of the rounds' ratios.
//   engine_backup [files=20000] [MiB=1024] [rounds=3]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "bench/engine_common.h"
#include "engine/kopia/kopia.h"
#include "process/process.h"

using namespace fh;

namespace {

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

// Gives 1 % of the files (every hundredth) a new modification time, so the next backup reads
// them again; the content stays, as after an editor saved them unchanged.
void touchOnePercent(const std::filesystem::path& root, int step) {
  auto when = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(step);
  int i = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && i++ % 100 == 0) std::filesystem::last_write_time(e.path(), when);
  }
}

// First, unchanged second and 1 %-changed third backup, and the restore of the first, in seconds.
struct Pair {
  double first = 0, second = 0, changed = 0, restore = 0;
};

// The engine side: a new engine creates its repository, as the agent does on its first start.
Pair throughEngine(const std::filesystem::path& base, const std::string& root) {
  auto ctx = Context::Background();
  auto eng = engine::kopia::Engine::New(bench::kopiaPath(), base.string(), "");
  if (auto r = eng->InitRepository(ctx, "pw", {}); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  auto s = eng->Connect(ctx, "pw", {});
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  // Compression off: a fresh repository's default policy, which the bare side runs with,
  // does not compress either.
  engine::BackupRequest req{.ClientID = "bench", .SourceName = "tree", .Root = root, .Compression = {"off", ""}};
  Pair p;
  std::string firstID;
  for (double* slot : {&p.first, &p.second, &p.changed}) {
    if (slot == &p.changed) touchOnePercent(root, 1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait((*s)->Backup(ctx, req));
    *slot = bench::secondsSince(t0);
    if (r.Err) std::fprintf(stderr, "engine backup: %s\n", r.Err->message().c_str());
    if (firstID.empty()) firstID = r.SnapshotID;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = wait((*s)->Restore(ctx, {.SnapshotID = firstID, .Target = (base / "restored").string()}));
  p.restore = bench::secondsSince(t0);
  if (r.Err) std::fprintf(stderr, "engine restore: %s\n", r.Err->message().c_str());
  (void)(*s)->Close();
  return p;
}

Pair bareKopia(const std::filesystem::path& base, const std::string& root) {
  auto eng = engine::kopia::Engine::New(bench::kopiaPath(), base.string(), "");
  if (auto r = eng->InitRepository(Context::Background(), "pw", {}); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  Pair p;
  std::string out;
  p.first = bare(base, {"snapshot", "create", root, "--json"}, &out);
  p.second = bare(base, {"snapshot", "create", root, "--json"});
  touchOnePercent(root, 2);
  p.changed = bare(base, {"snapshot", "create", root, "--json"});
  auto id = out.substr(out.find("\"id\":\"") + 6, 32);
  p.restore = bare(base, {"restore", id, (base / "restored").string()});
  return p;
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
  Pair bestEngine{kNone, kNone, kNone, kNone}, bestBare{kNone, kNone, kNone, kNone};
  // Each round's engine time over its own bare time.
  std::vector<double> firstRatios, secondRatios, changedRatios, restoreRatios;
  for (int i = 0; i < rounds; ++i) {
    auto dir = work / fmt::format("round{}", i);
    Pair e, b;
    if (i % 2 == 0) {
      e = throughEngine(dir / "engine", root.string());
      b = bareKopia(dir / "bare", root.string());
    } else {
      b = bareKopia(dir / "bare", root.string());
      e = throughEngine(dir / "engine", root.string());
    }
    std::printf(
        "round %d: engine %.2f s + %.2f s + %.2f s, restore %.2f s; bare kopia %.2f s + %.2f s + %.2f s, "
        "restore %.2f s\n",
        i + 1, e.first, e.second, e.changed, e.restore, b.first, b.second, b.changed, b.restore);
    firstRatios.push_back(e.first / b.first);
    secondRatios.push_back(e.second / b.second);
    changedRatios.push_back(e.changed / b.changed);
    restoreRatios.push_back(e.restore / b.restore);
    bestEngine = {std::min(bestEngine.first, e.first), std::min(bestEngine.second, e.second),
                  std::min(bestEngine.changed, e.changed), std::min(bestEngine.restore, e.restore)};
    bestBare = {std::min(bestBare.first, b.first), std::min(bestBare.second, b.second),
                std::min(bestBare.changed, b.changed), std::min(bestBare.restore, b.restore)};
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
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
