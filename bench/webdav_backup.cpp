// Backups through the engine to WebDAV storage (rclone with client certificates, through the
// TLS bridge) after 1 % of the files were rewritten, and the two ways to measure the
// repository that such a backup does twice: listing the storage's folders through the bridge
// against "kopia blob list --json". Prints every round, then the medians; a backup that
// measured with Kopia would take about twice the difference longer.
//   webdav_backup [files=5000] [MiB=256] [rounds=5]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "bench/engine_common.h"
#include "engine/kopia/davsize.h"
#include "engine/kopia/internal.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

using namespace fh;
namespace fs = std::filesystem;

namespace {

// Blocks until the backup is over: Progress is drained until Recv yields nothing, and only then is
// the one Result taken. The background context has no deadline, so a timing around this call
// covers the backup however long it runs.
engine::Outcome wait(engine::Streams s) {
  auto ctx = Context::Background();
  while (s.Progress->Recv(ctx)) {
  }
  return *s.Result->Recv(ctx);
}

// Rewrites every hundredth file with new bytes of the same length.
void rewriteOnePercent(const fs::path& root, uint64_t seed) {
  // The seed fixes the bytes, so a caller needs a new seed for each pass to get content the
  // repository does not hold yet.
  std::mt19937_64 rng(seed);
  int i = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Only regular files advance the counter, because the type test short-circuits before i++.
    // Files 0, 100, 200 and so on are picked: 250 files give 3 rewrites, 5000 give 50.
    if (!e.is_regular_file() || i++ % 100 != 0) continue;
    std::string buf(static_cast<size_t>(e.file_size()), '\0');
    // Fills whole 8-byte words only. For a 20-byte file the words at 0 and 8 are written, 16 + 8 >
    // 20 ends the loop, and the last 4 bytes stay zero.
    for (size_t at = 0; at + 8 <= buf.size(); at += 8) {
      uint64_t w = rng();
      std::memcpy(buf.data() + at, &w, 8);
    }
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "webdav_backup: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace engine::kopia;
  int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  // At least one round, so the medians at the end have a sample even for 0 or text that is not a
  // number.
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  auto work = fs::temp_directory_path() / fmt::format("fh-webdav-bench-{}", std::random_device()());
  auto root = work / "tree";
  std::printf("generating %d files, %zu MiB ...\n", files, mib);
  bench::makeTree(root, files, mib << 20);

  tlsbridge::testdata::TestCA ca("bench CA");
  // The certificate has to name the host used in the repository URL below, 127.0.0.1.
  auto serverPair = ca.Server({"127.0.0.1"}, {});
  auto clientPair = ca.Client("bench machine");
  fs::create_directories(work / "dav" / "repo");
  std::string whyNot;
  auto server = tlsbridge::testdata::StartRclone(work / "dav", work / "rclone", serverPair, ca.CertPEM(), whyNot);
  if (!server) fail(whyNot);
  RepoConfig cfg{.URL = fmt::format("https://127.0.0.1:{}/repo", server->Port()),
                 .CACertPEM = ca.CertPEM(),
                 .ClientCertPEM = clientPair.certPEM,
                 .ClientKeyPEM = clientPair.keyPEM};
  auto ctx = Context::Background();
  auto eng = Engine::New(bench::kopiaPath(), (work / "base").string(), "");
  if (auto r = eng->InitRepository(ctx, "pw", cfg); !r) fail("init: " + r.error().message());
  auto s = eng->Connect(ctx, "pw", cfg);
  if (!s) fail("connect: " + s.error().message());
  auto access = eng->storageAccess();
  if (!access) fail("no bridge");
  engine::BackupRequest req{
      .ClientID = "bench", .SourceName = "tree", .Root = root.string(), .Compression = {"off", ""}};

  auto t0 = std::chrono::steady_clock::now();
  // Uploads the whole tree outside the rounds, so that each round measures only its changed files.
  if (auto r = wait((*s)->Backup(ctx, req)); r.Err) fail("first backup: " + r.Err->message());
  std::printf("first backup %.2f s\n", bench::secondsSince(t0));

  std::vector<double> backups, walks, lists;
  for (int i = 0; i < rounds; ++i) {
    // A different seed per round: repeating the bytes of the round before would leave Kopia
    // nothing new to upload.
    rewriteOnePercent(root, 1000 + static_cast<uint64_t>(i));
    t0 = std::chrono::steady_clock::now();
    auto r = wait((*s)->Backup(ctx, req));
    double backup = bench::secondsSince(t0);
    if (r.Err) fail("backup: " + r.Err->message());

    // Both measurements run after the backup has finished, with no writes between them, so they
    // see the same repository.
    t0 = std::chrono::steady_clock::now();
    auto tally = walkDavRepository(ctx, bridgePropfind(access->port, access->authorization));
    double walk = bench::secondsSince(t0);
    if (!tally) fail("listing: " + tally.error().message());

    Engine::Output out;
    t0 = std::chrono::steady_clock::now();
    if (auto l = eng->runWith(ctx, "pw", false, {}, {"blob", "list", "--json"}, out); !l) {
      fail("blob list: " + l.error().message());
    }
    // Taken before the output is parsed, so the figure holds the Kopia call alone.
    double list = bench::secondsSince(t0);
    auto total = parseBlobList(out.Stdout);
    // The times are comparable only if both ways arrive at the same total, so any difference in
    // bytes ends the benchmark.
    if (!total || *total != tally->bytes) fail("the listing and Kopia's blob list disagree");

    std::printf(
        "round %d: 1 %% changed backup %.2f s (uploaded %lld bytes); measuring: folder listing %.3f s, "
        "kopia blob list %.3f s (%lld blobs, %lld bytes)\n",
        i + 1, backup, static_cast<long long>(r.BytesUploaded), walk, list, static_cast<long long>(tally->blobs),
        static_cast<long long>(tally->bytes));
    backups.push_back(backup);
    walks.push_back(walk);
    lists.push_back(list);
  }
  // The estimate swaps the folder listing for Kopia's list in both measurements of a backup: with
  // b = 10, w = 0.1 and l = 0.6 it is 10 + 2 * 0.5 = 11 s.
  double b = bench::median(backups), w = bench::median(walks), l = bench::median(lists);
  std::printf(
      "median 1 %% changed backup %.2f s with the folder listing; measuring %.3f s vs %.3f s with "
      "kopia blob list: about %.2f s with Kopia's list (twice per backup)\n",
      b, w, l, b + 2 * (l - w));
  (void)(*s)->Close();
  // Stopped after the session that talks to it is closed, and before the folder it serves is
  // deleted.
  server->Stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
