// One page of 500 rows of GET /api/fs/list in a folder of 100,000 files, through the console's
// handler (read, sort, page, details, selection states, JSON) and through fsbrowse alone.
// Goal: <= 150 ms per page.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "fsbrowse/fsbrowse.h"
#include "localapi/security.h"
#include "localapi/server.h"

namespace {

namespace fs = std::filesystem;

const fs::path& bigFolder() {
  static const fs::path kDir = [] {
    fs::path d = fs::temp_directory_path() / "fernhollow-bench-100k";
    std::error_code ec;
    if (fs::exists(d / "f099999.txt", ec)) return d;
    fs::create_directories(d);
    for (int i = 0; i < 100000; ++i) std::ofstream(d / ("f" + std::to_string(1000000 + i).substr(1) + ".txt")) << "x";
    return d;
  }();
  return kDir;
}

void bmFsbrowseListPage(benchmark::State& state) {
  std::string path = fh::PathToUtf8(bigFolder());
  for (auto _ : state) {
    auto page = fh::fsbrowse::List(path, state.range(0), 500);
    if (!page || page->Entries.size() != 500) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(bmFsbrowseListPage)->Arg(0)->Arg(50000)->Arg(99500)->Unit(benchmark::kMillisecond);

void bmConsoleListPage(benchmark::State& state) {
  auto server = fh::localapi::Server::New(fh::localapi::Ports{});
  std::string path = fh::PathToUtf8(bigFolder());
  {
    // A few ticks in the folder, so the states are not all trivial.
    std::lock_guard lock(server->Selection()->mu);
    server->Selection()->set.Select(fh::PathToUtf8(bigFolder() / "f000100.txt"));
    server->Selection()->set.Select(fh::PathToUtf8(bigFolder().parent_path()));
  }
  fh::localapi::Request req;
  req.method = "GET";
  req.path = "/api/fs/list";
  req.rawQuery = "path=" + path + "&offset=" + std::to_string(state.range(0)) + "&limit=500";
  req.headers = {{"Host", "127.0.0.1:1"}, {std::string(fh::localapi::kTokenHeader), server->Token()}};
  for (auto _ : state) {
    fh::localapi::Response resp;
    (*server->Handler())(fh::Context::Background(), req, resp);
    if (resp.status != 200) state.SkipWithError(resp.body.c_str());
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(bmConsoleListPage)->Arg(0)->Arg(99500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
