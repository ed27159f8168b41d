// Backup through the engine against a bare "kopia snapshot create" of the same tree into a
// fresh repository: the first backup and an unchanged second one. Prints times and ratios.
//   engine_backup [files=20000] [MiB=1024]
#include <fmt/format.h>

#include <cstdio>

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

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  auto work = std::filesystem::temp_directory_path() / fmt::format("fh-engine-bench-{}", std::random_device()());
  auto root = work / "tree";
  std::printf("generating %d files, %zu MiB ...\n", files, mib);
  bench::makeTree(root, files, mib << 20);

  auto ctx = Context::Background();
  auto eng = engine::kopia::Engine::New(bench::kopiaPath(), (work / "engine").string(), "");
  auto bareEng = engine::kopia::Engine::New(bench::kopiaPath(), (work / "bare").string(), "");
  for (auto* e : {&eng, &bareEng}) {
    if (auto r = (*e)->InitRepository(ctx, "pw", {}); !r) {
      std::fprintf(stderr, "init: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  auto s = *eng->Connect(ctx, "pw", {});
  // Compression off on both sides: a fresh repository's default policy does not compress.
  engine::BackupRequest req{.ClientID = "bench", .SourceName = "tree", .Root = root.string(),
                            .Compression = {"off", ""}};
  double times[2][2];
  for (int round = 0; round < 2; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait(s->Backup(ctx, req));
    times[round][0] = bench::secondsSince(t0);
    if (r.Err) std::fprintf(stderr, "engine backup: %s\n", r.Err->message().c_str());
    times[round][1] = bare(work / "bare", root.string());
  }
  const char* names[2] = {"first backup", "unchanged second backup"};
  for (int round = 0; round < 2; ++round) {
    std::printf("%-24s engine %7.2f s   bare kopia %7.2f s   ratio %.3f%s\n", names[round], times[round][0],
                times[round][1], times[round][0] / times[round][1], round == 0 ? "   (goal <= 1.05)" : "");
  }
  (void)s->Close();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
