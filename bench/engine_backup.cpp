// Backup through the engine against a bare "kopia snapshot create" of the same tree into a
// fresh repository: the first backup and an unchanged second one. Each round starts both
// sides on new repositories, and the side that goes first alternates so that neither gains
// from the other's warm caches. Prints every round, then the best times and their ratios.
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

engine::Result wait(engine::Streams s) {
  auto ctx = Context::Background();
  while (s.Progress->Recv(ctx)) {
  }
  return *s.Result->Recv(ctx);
}

double bare(const std::filesystem::path& base, const std::string& root) {
  process::Command c{.Program = bench::kopiaPath(),
                     .Args = {"snapshot", "create", root, "--json"},
                     .Env = {"KOPIA_CONFIG_PATH=" + (base / "kopia.config").string(),
                             "KOPIA_CACHE_DIRECTORY=" + (base / "cache").string(), "KOPIA_CHECK_FOR_UPDATES=false",
                             "KOPIA_PASSWORD=pw", "KOPIA_LOG_DIR=" + (base / "logs").string()}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = process::Run(Context::Background(), c, {}, {});
  if (!r) std::fprintf(stderr, "bare kopia: %s\n", r.error().message().c_str());
  return bench::secondsSince(t0);
}

// First and unchanged second backup, in seconds.
struct Pair {
  double first = 0, second = 0;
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
  for (double* slot : {&p.first, &p.second}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait((*s)->Backup(ctx, req));
    *slot = bench::secondsSince(t0);
    if (r.Err) std::fprintf(stderr, "engine backup: %s\n", r.Err->message().c_str());
  }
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
  p.first = bare(base, root);
  p.second = bare(base, root);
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
  Pair bestEngine{kNone, kNone}, bestBare{kNone, kNone};
  std::vector<double> firstRatios, secondRatios;  // each round's engine time over its own bare time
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
    std::printf("round %d: engine %.2f s + %.2f s, bare kopia %.2f s + %.2f s\n", i + 1, e.first, e.second, b.first,
                b.second);
    firstRatios.push_back(e.first / b.first);
    secondRatios.push_back(e.second / b.second);
    bestEngine = {std::min(bestEngine.first, e.first), std::min(bestEngine.second, e.second)};
    bestBare = {std::min(bestBare.first, b.first), std::min(bestBare.second, b.second)};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::printf("%-24s best engine %7.2f s   best bare kopia %7.2f s   ratio %.3f   median ratio %.3f   (goal <= 1.05)\n",
              "first backup", bestEngine.first, bestBare.first, bestEngine.first / bestBare.first,
              bench::median(firstRatios));
  std::printf("%-24s best engine %7.2f s   best bare kopia %7.2f s   ratio %.3f   median ratio %.3f\n",
              "unchanged second backup", bestEngine.second, bestBare.second, bestEngine.second / bestBare.second,
              bench::median(secondRatios));
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
