// A scheduled backup driven through the fhagent program against a bare "kopia snapshot create"
// of the same tree into a fresh repository, and the agent process's own resident memory.
//
// The agent starts on a new state database with one source, so its catch-up fires at once;
// the backup's time is the run as the agent recorded it (started_at to finished_at of its
// row in the run table). Memory is read from /proc for the fhagent process alone (Kopia runs
// as its children and is not counted): the peak (VmHWM) from start to the run recorded, the
// resident size (VmRSS) once the agent is idle again after that backup, and the resident size
// and peak of a second start on the same state, when nothing is due.
//   agent_backup [files=20000] [MiB=1024] [rounds=3]
// Linux only: it reads /proc and starts the agent with fork/exec.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "bench/agent_process.h"
#include "bench/engine_common.h"
#include "engine/kopia/kopia.h"
#include "process/process.h"

using namespace fh;
using fh::bench::Memory;
using fh::bench::memoryOf;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassphrase = "agent benchmark passphrase";
constexpr const char* kSource = "tree";

struct RecordedRun {
  std::string state;
  double seconds = 0;  // finished_at - started_at
};

// The source's latest finished run in the agent's state database, read-only.
std::optional<RecordedRun> finishedRun(const fs::path& db) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return std::nullopt;
  sqlite3* h = nullptr;
  std::optional<RecordedRun> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 1000);
    sqlite3_stmt* st = nullptr;
    const char* q =
        "SELECT state, started_at, finished_at FROM run WHERE source_id = ? AND finished_at IS NOT NULL "
        "AND finished_at > 0 ORDER BY started_at DESC LIMIT 1";
    if (sqlite3_prepare_v2(h, q, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kSource, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out = RecordedRun{state ? state : "", (sqlite3_column_int64(st, 2) - sqlite3_column_int64(st, 1)) / 1e9};
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

void writeConfig(const fs::path& dir, const fs::path& root) {
  // Compression off, as on the bare side: a fresh Kopia repository does not compress.
  auto q = [](const fs::path& p) { return fmt::format("{:?}", p.string()); };
  std::ofstream(dir / "agent.json") << fmt::format(
      R"({{"repoBaseDir": {}, "stateDB": {}, "compression": {{"algo": "off"}},
  "sources": [{{"id": "{}", "name": "Tree", "paths": [{}],
                "schedule": {{"cron": "0 0 1 1 *", "catchup": true}}}}]}})",
      q(dir / "repo"), q(dir / "state" / "state.db"), kSource, q(root));
}

struct AgentFigures {
  double runSeconds = 0;     // as recorded in the run table
  double wallSeconds = 0;    // from starting the program to the run recorded
  Memory peakToRun;          // VmHWM when the run was recorded
  long idleAfterRunKiB = 0;  // VmRSS a few seconds after the backup
  Memory idleStart;          // second start, nothing due: VmRSS after settling and its VmHWM
  bool ok = false;
};

AgentFigures throughAgent(const fs::path& dir, const fs::path& root) {
  fs::create_directories(dir);
  writeConfig(dir, root);
  AgentFigures f;
  auto t0 = std::chrono::steady_clock::now();
  {
    testing::Child agent(bench::AgentStart(dir, kPassphrase));
    auto lastPoll = t0;
    std::optional<RecordedRun> run;
    while (!run) {
      if (!bench::Alive(agent)) {
        std::fprintf(stderr, "agent_backup: fhagent exited early; see %s\n", (dir / "agent.log").c_str());
        return f;
      }
      // Sampled often so that the last moments of the run are seen; the kernel's peak is
      // exact whatever the sampling.
      Memory m = memoryOf(agent.Pid());
      if (m.hwmKiB > 0) f.peakToRun = m;
      auto now = std::chrono::steady_clock::now();
      if (now - lastPoll >= 100ms) {
        run = finishedRun(dir / "state" / "state.db");
        lastPoll = now;
      }
      if (now - t0 > 30min) {
        std::fprintf(stderr, "agent_backup: no run recorded after 30 minutes\n");
        return f;
      }
      std::this_thread::sleep_for(10ms);
    }
    f.wallSeconds = bench::secondsSince(t0);
    f.peakToRun = memoryOf(agent.Pid());
    f.runSeconds = run->seconds;
    if (run->state != "SUCCEEDED") {
      std::fprintf(stderr, "agent_backup: run ended %s; see %s\n", run->state.c_str(), (dir / "agent.log").c_str());
      return f;
    }
    // After-backup work (maintenance) runs as Kopia children; let it end before reading.
    std::this_thread::sleep_for(5s);
    f.idleAfterRunKiB = memoryOf(agent.Pid()).rssKiB;
  }
  {
    // The same state again: the run is recent, so nothing is due.
    testing::Child agent(bench::AgentStart(dir, kPassphrase));
    std::this_thread::sleep_for(5s);
    f.idleStart = memoryOf(agent.Pid());
  }
  f.ok = true;
  return f;
}

double bareKopia(const fs::path& base, const fs::path& root) {
  auto eng = engine::kopia::Engine::New(bench::kopiaPath(), base.string(), "");
  if (auto r = eng->InitRepository(Context::Background(), "pw", {}); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  process::Command c{.Program = bench::kopiaPath(),
                     .Args = {"snapshot", "create", root.string(), "--json"},
                     .Env = {"KOPIA_CONFIG_PATH=" + (base / "kopia.config").string(),
                             "KOPIA_CACHE_DIRECTORY=" + (base / "cache").string(), "KOPIA_CHECK_FOR_UPDATES=false",
                             "KOPIA_PASSWORD=pw", "KOPIA_LOG_DIR=" + (base / "logs").string()}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = process::Run(Context::Background(), c, {}, {});
  if (!r) std::fprintf(stderr, "bare kopia: %s\n", r.error().message().c_str());
  return bench::secondsSince(t0);
}

// Decimal megabytes, as the goals are stated.
double mb(long kib) {
  return kib * 1024.0 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  auto work = fs::temp_directory_path() / fmt::format("fh-agent-bench-{}", std::random_device()());
  auto root = work / "tree";
  std::printf("generating %d files, %zu MiB ...\n", files, mib);
  bench::makeTree(root, files, mib << 20);

  constexpr double kNone = std::numeric_limits<double>::max();
  double bestRun = kNone, bestBare = kNone;
  std::vector<double> ratios;  // each round's agent run over its own bare run
  long peak = 0, idleAfterRun = 0, idleStart = 0, startPeak = 0;
  int rc = 0;
  for (int i = 0; i < rounds; ++i) {
    auto dir = work / fmt::format("round{}", i);
    AgentFigures a;
    double b = 0;
    // The side that goes first alternates, so that neither gains from the other's warm caches.
    if (i % 2 == 0) {
      a = throughAgent(dir / "agent", root);
      b = bareKopia(dir / "bare", root);
    } else {
      b = bareKopia(dir / "bare", root);
      a = throughAgent(dir / "agent", root);
    }
    if (!a.ok) {
      rc = 1;
      break;
    }
    std::printf(
        "round %d: agent run %.2f s (program start to run recorded %.2f s), bare kopia %.2f s; agent peak %.1f MB, "
        "idle after the backup %.1f MB, idle after a start %.1f MB (peak %.1f MB)\n",
        i + 1, a.runSeconds, a.wallSeconds, b, mb(a.peakToRun.hwmKiB), mb(a.idleAfterRunKiB), mb(a.idleStart.rssKiB),
        mb(a.idleStart.hwmKiB));
    ratios.push_back(a.runSeconds / b);
    bestRun = std::min(bestRun, a.runSeconds);
    bestBare = std::min(bestBare, b);
    peak = std::max(peak, a.peakToRun.hwmKiB);
    idleAfterRun = std::max(idleAfterRun, a.idleAfterRunKiB);
    idleStart = std::max(idleStart, a.idleStart.rssKiB);
    startPeak = std::max(startPeak, a.idleStart.hwmKiB);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  if (rc == 0) {
    std::printf(
        "scheduled backup: best agent %.2f s, best bare kopia %.2f s, ratio %.3f; median of the rounds' ratios "
        "%.3f (goal <= 1.05)\n",
        bestRun, bestBare, bestRun / bestBare, bench::median(ratios));
    std::printf("agent memory: idle after start-up %.1f MB (goal <= 8), peak during the backup %.1f MB (goal <= 25)\n",
                mb(idleStart), mb(peak));
    std::printf("              idle after the backup %.1f MB, peak of a start-up alone %.1f MB\n", mb(idleAfterRun),
                mb(startPeak));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
