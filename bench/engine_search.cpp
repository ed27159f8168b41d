// Search of a snapshot with many entries for a common word with limit 200: time and the
// agent process's peak memory during the search.
//   engine_search [entries=1000000]
#include <fmt/format.h>

#include <cstdio>

#include "bench/engine_common.h"
#include "engine/kopia/kopia.h"

using namespace fh;

// Builds the tree, backs it up once, then searches that one snapshot twice. The first word is in
// every file name, so with more than 200 entries the limit cuts the hits; the second matches no
// name, so the limit can never end that search early.
int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 1000000;
  auto work = std::filesystem::temp_directory_path() / fmt::format("fh-search-bench-{}", std::random_device()());
  auto root = work / "tree";
  std::printf("generating %d empty files ...\n", entries);
  // A folder is made when its first file comes up: files 1000 to 1999 go into folder1, created at
  // i = 1000.
  for (int i = 0; i < entries; ++i) {
    auto dir = root / ("folder" + std::to_string(i / 1000));
    if (i % 1000 == 0) std::filesystem::create_directories(dir);
    std::ofstream(dir / fmt::format("report {} document.txt", i));
  }
  auto ctx = Context::Background();
  auto eng = engine::kopia::Engine::New(bench::kopiaPath(), (work / "engine").string(), "");
  if (auto r = eng->InitRepository(ctx, "pw", {}); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message().c_str());
    return 1;
  }
  auto s = *eng->Connect(ctx, "pw", {});
  auto t0 = std::chrono::steady_clock::now();
  auto streams = s->Backup(ctx, {.Root = root.string()});
  // Progress is drained until its stream ends, and only then is the outcome read.
  while (streams.Progress->Recv(ctx)) {
  }
  auto b = *streams.Result->Recv(ctx);
  if (b.Err) {
    std::fprintf(stderr, "backup: %s\n", b.Err->message().c_str());
    return 1;
  }
  std::printf("snapshot of %d entries made in %.1f s\n", entries, bench::secondsSince(t0));

  for (const char* query : {"report", "no-such-name-anywhere"}) {
    // Resetting first keeps the peak of the backup or of the previous query out of this one's
    // figure; `before` is then the level the search starts from.
    bench::resetPeak();
    long before = bench::peakKiB();
    t0 = std::chrono::steady_clock::now();
    auto r = s->Search(ctx, {.SnapshotID = b.SnapshotID, .Query = query, .Limit = 200});
    double secs = bench::secondsSince(t0);
    if (!r) {
      std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("search %-24s %4zu hits truncated=%d  %7.2f s  peak RSS %ld KiB (before %ld KiB)\n", query,
                r->Entries.size(), r->Truncated, secs, bench::peakKiB(), before);
  }
  (void)s->Close();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
