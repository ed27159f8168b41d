// The console's GET /api/status on the real agent: the fhagent program with its SQLite state
// database full of runs, its console-sources.json and its own HTTP console, asked by 64
// keep-alive clients. For 10, 100 and 1,000 saved sources (and 100 sources with 10,000 runs
// each, so that the cost per request can be seen not to follow the number of runs) it prints:
//   start-up    from starting the program to the first answer of /api/status (a second start:
//               the repository and the database exist, nothing is due);
//   idle        the agent's resident memory a few seconds after that start;
//   status      requests per second and the 50th/99th percentile latency under load, and the
//               resident memory after each of two load rounds (it should stay flat).
// Goals: p99 <= 10 ms at 100 sources; idle memory <= 8 MB at 100 sources (release build).
//   console_status [seconds per load round=5] [clients=64]
// Linux only: it reads /proc.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_process.h"
#include "bench/engine_common.h"
#include "state/sqlite/store.h"
#include "testing/http_client.h"

using namespace fh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassphrase = "console benchmark passphrase";

struct Case {
  int sources;
  int runsEach;
};

struct Endpoint {
  int port = 0;
  std::string token;
};

std::string sourceID(int i) {
  return fmt::format("console:{:016x}", 0x1000 + i);
}

void writeConfig(const fs::path& dir) {
  auto q = [](const fs::path& p) { return fmt::format("{:?}", p.string()); };
  std::ofstream(dir / "agent.json") << fmt::format(
      R"({{"repoBaseDir": {}, "stateDB": {}, "compression": {{"algo": "off"}},
  "console": {{"addr": "127.0.0.1:0", "endpointFile": {}}}}})",
      q(dir / "repo"), q(dir / "state" / "state.db"), q(dir / "endpoint.json"));
}

// The saved sources as the console writes them: a folder each, scheduled once a year so that
// nothing is due while the benchmark runs.
void writeConsoleSources(const fs::path& dir, int n) {
  fs::create_directories(dir / "repo");
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    auto root = dir / "roots" / fmt::format("folder-{}", i);
    fs::create_directories(root);
    out += fmt::format(
        R"({}{{"id": "{}", "name": "Folder {}", "paths": [{:?}], "exclude": ["*.tmp", "/cache"],
  "schedule": {{"cron": "0 0 1 1 *", "catchup": false}},
  "retention": {{"hourly": 24, "daily": 45, "weekly": 8, "monthly": 12}}}})",
        i ? ",\n" : "", sourceID(i), i, root.string());
  }
  out += "]\n";
  std::ofstream(dir / "repo" / "console-sources.json") << out;
}

// `runsEach` finished runs per source, an hour apart, the newest ten minutes ago; the newest
// names its snapshot "latest-<source number>" so the answers can be checked.
bool fillRuns(const fs::path& db, int sources, int runsEach) {
  {
    auto s = state::sqlite::Store::Open(db.string());  // the schema, as the agent makes it
    if (!s) {
      std::fprintf(stderr, "open %s: %s\n", db.c_str(), s.error().message().c_str());
      return false;
    }
  }
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return false;
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO run(id, source_id, state, trigger, attempt, snapshot_id, bytes_scanned, "
                     "bytes_uploaded, files_new, started_at, updated_at, finished_at) "
                     "VALUES(?, ?, 'SUCCEEDED', 'schedule', 1, ?, 1000000, 20000, 12, ?, ?, ?)",
                     -1, &st, nullptr);
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr int64_t kHour = 3'600'000'000'000;
  for (int s = 0; s < sources; ++s) {
    std::string source = sourceID(s);
    for (int r = 0; r < runsEach; ++r) {
      int64_t started = now - kHour / 6 - static_cast<int64_t>(runsEach - 1 - r) * kHour;
      std::string id = fmt::format("run-{}-{}", s, r);
      std::string snap = r == runsEach - 1 ? fmt::format("latest-{}", s) : fmt::format("snap-{}-{}", s, r);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, source.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, snap.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 4, started);
      sqlite3_bind_int64(st, 5, started + 60'000'000'000);
      sqlite3_bind_int64(st, 6, started + 60'000'000'000);
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(h));
        return false;
      }
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  bool ok = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

// The console's port and token from the address the agent printed.
std::optional<Endpoint> endpointFrom(const fs::path& log) {
  std::ifstream in(log);
  constexpr std::string_view kLine = "Fernhollow console: http://127.0.0.1:";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(kLine);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + kLine.size());
    auto tok = rest.find("?token=");
    if (tok == std::string::npos) continue;
    return Endpoint{std::atoi(rest.c_str()), rest.substr(tok + 7)};
  }
  return std::nullopt;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every source listed with its newest run.
bool answerIsWhole(const std::string& body, int sources) {
  return count(body, "\"hasRun\":true") == static_cast<size_t>(sources) &&
         count(body, "\"snapshotId\":\"latest-") == static_cast<size_t>(sources);
}

testing::Request statusRequest(const Endpoint& e) {
  return testing::Request{"GET", "/api/status", {{"X-Fernhollow-Token", e.token}}, ""};
}

// Starts the agent and waits for its console's first whole answer: the time it took, or none.
std::optional<double> startAndWait(testing::Child& agent, const fs::path& dir, int sources, Endpoint& e) {
  auto t0 = std::chrono::steady_clock::now();
  while (bench::secondsSince(t0) < 120) {
    if (!bench::Alive(agent)) return std::nullopt;
    if (e.port == 0) {
      if (auto got = endpointFrom(dir / "agent.log")) e = *got;
    }
    if (e.port != 0) {
      try {
        auto r = testing::Send(e.port, statusRequest(e));
        if (r.status == 200 && answerIsWhole(r.body, sources)) return bench::secondsSince(t0);
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

struct Load {
  size_t requests = 0;
  double perSecond = 0, p50 = 0, p99 = 0, max = 0;
  bool ok = true;
};

Load load(const Endpoint& e, int sources, int seconds, int clients) {
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        testing::HttpConn conn(e.port);
        auto req = statusRequest(e);
        auto& mine = lat[static_cast<size_t>(c)];
        bool checked = false;
        while (!stop) {
          auto t0 = std::chrono::steady_clock::now();
          auto r = conn.Send(req);
          auto t1 = std::chrono::steady_clock::now();
          if (r.status != 200 || (!checked && !answerIsWhole(r.body, sources))) {
            std::fprintf(stderr, "status %d: %.200s\n", r.status, r.body.c_str());
            failed = true;
            return;
          }
          checked = true;
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "client: %s\n", ex.what());
        failed = true;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Load l;
  l.ok = !failed && !all.empty();
  if (all.empty()) return l;
  auto pct = [&](double p) { return all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
  l.requests = all.size();
  l.perSecond = static_cast<double>(all.size()) / seconds;
  l.p50 = pct(0.50);
  l.p99 = pct(0.99);
  l.max = all.back();
  return l;
}

// Decimal megabytes, as the goals are stated.
double mb(long kib) {
  return kib * 1024.0 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  auto work = fs::temp_directory_path() / fmt::format("fh-console-bench-{}", std::random_device()());
  const Case cases[] = {{10, 10}, {100, 10}, {100, 10000}, {1000, 10}};
  std::printf("GET /api/status on the agent (%s), %d keep-alive clients, %d s per round\n", FH_AGENT_PATH, clients,
              seconds);
  std::printf("%8s %8s | %9s %8s | %9s %8s %8s %8s | %8s %8s\n", "sources", "runs/src", "start-up", "idle", "req/s",
              "p50", "p99", "max", "after 1", "after 2");
  int rc = 0;
  for (const Case& c : cases) {
    auto dir = work / fmt::format("{}x{}", c.sources, c.runsEach);
    fs::create_directories(dir / "state");
    writeConfig(dir);
    {
      // The first start creates the repository and the database; it is not what is measured.
      // The sources come after it, so that none is caught up then.
      testing::Child first(bench::AgentStart(dir, kPassphrase));
      Endpoint e;
      if (!startAndWait(first, dir, 0, e)) {
        std::fprintf(stderr, "console_status: the agent did not start; see %s\n", (dir / "agent.log").c_str());
        rc = 1;
        break;
      }
    }
    writeConsoleSources(dir, c.sources);
    if (!fillRuns(dir / "state" / "state.db", c.sources, c.runsEach)) {
      rc = 1;
      break;
    }
    fs::remove(dir / "agent.log");
    testing::Child agent(bench::AgentStart(dir, kPassphrase));
    Endpoint e;
    auto startup = startAndWait(agent, dir, c.sources, e);
    if (!startup) {
      std::fprintf(stderr, "console_status: no whole answer from the agent; see %s\n", (dir / "agent.log").c_str());
      rc = 1;
      break;
    }
    std::this_thread::sleep_for(3s);
    long idle = bench::memoryOf(agent.Pid()).rssKiB;
    Load first = load(e, c.sources, seconds, clients);
    long after1 = bench::memoryOf(agent.Pid()).rssKiB;
    Load second = load(e, c.sources, seconds, clients);
    long after2 = bench::memoryOf(agent.Pid()).rssKiB;
    if (!first.ok || !second.ok) {
      std::fprintf(stderr, "console_status: failed answers under load; see %s\n", (dir / "agent.log").c_str());
      rc = 1;
      break;
    }
    // The second round is reported: the first also warms the agent's connections and caches.
    std::printf("%8d %8d | %7.3f s %5.1f MB | %9.0f %5.2f ms %5.2f ms %5.1f ms | %5.1f MB %5.1f MB\n", c.sources,
                c.runsEach, *startup, mb(idle), second.perSecond, second.p50, second.p99, second.max, mb(after1),
                mb(after2));
    std::fflush(stdout);
    agent.Stop(10s);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::printf("goals: p99 <= 10 ms at 100 sources; idle memory of the release build <= 8 MB at 100 sources\n");
  std::error_code ec;
  if (rc == 0) fs::remove_all(work, ec);  // kept after a failure, for its agent.log
  return rc;
}
