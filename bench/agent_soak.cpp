// Many short backups through one running fhagent: a small folder changes before each run, the run
// is started through the console's "back up now", and after every hundred finished runs the
// agent's resident memory (VmRSS) and its open file descriptors (/proc/PID/fd) are printed, so
// that a leak shows as a rising curve.
//   agent_soak [runs=1000] [minutes=20] [files=200]
// It stops early when the time is up and says how many runs fitted. Linux only (/proc, fork).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "bench/agent_process.h"
#include "bench/engine_common.h"

using namespace fh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "soak";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// One HTTP/1.1 request on a connection of its own; the status code, or 0 when the agent did not answer.
int post(int port, const std::string& target, const std::string& token, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Fernhollow-Token: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        target, port, token, body.size(), body);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      if (::recv(fd, buf, sizeof buf - 1, 0) > 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

// Finished runs of the source and how many of them succeeded, read-only.
std::pair<long, long> finishedRuns(const fs::path& db) {
  std::pair<long, long> out{0, 0};
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    const char* q =
        "SELECT COUNT(*), COALESCE(SUM(state = 'SUCCEEDED'), 0) FROM run WHERE source_id = ? AND finished_at > 0";
    if (sqlite3_prepare_v2(h, q, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kSource, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) out = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int minutes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
  auto dir = fs::temp_directory_path() / fmt::format("fh-agent-soak-{}", std::random_device()());
  auto root = dir / "tree";
  bench::makeTree(root, files, static_cast<size_t>(files) * 4096);
  auto q = [](const fs::path& p) { return fmt::format("{:?}", p.string()); };
  std::ofstream(dir / "agent.json") << fmt::format(
      R"({{"repoBaseDir": {}, "stateDB": {}, "console": {{"addr": "127.0.0.1:0", "endpointFile": {}}},
  "sources": [{{"id": "{}", "name": "Soak", "paths": [{}], "schedule": {{"cron": "0 0 1 1 *"}}}}]}})",
      q(dir / "repo"), q(dir / "state" / "state.db"), q(dir / "console.json"), kSource, q(root));

  testing::Child agent(bench::AgentStart(dir, "agent soak passphrase"));
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "agent_soak: %s; see %s\n", why.c_str(), (dir / "agent.log").c_str());
    agent.Kill();
    return 1;
  };

  // The console's address and token, from the line the agent prints.
  int port = 0;
  std::string token;
  const auto t0 = std::chrono::steady_clock::now();
  while (port == 0) {
    if (auto console = testing::ConsoleIn(readAll(dir / "agent.log"))) {
      port = console->port;
      token = console->token;
    } else if (bench::secondsSince(t0) > 120) {
      return fail("no console after two minutes");
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  const auto db = dir / "state" / "state.db";
  // The catch-up of a source that never ran comes first; the soak starts once it is over.
  while (finishedRuns(db).first < 1) {
    if (bench::secondsSince(t0) > 300) return fail("the first backup did not finish in five minutes");
    std::this_thread::sleep_for(100ms);
  }

  std::printf("agent_soak: %d files of 4 KiB, one changed and one added before each run; limit %d runs or %d min\n",
              files, runs, minutes);
  std::printf("%8s %10s %8s %10s %12s\n", "runs", "VmRSS KiB", "open fds", "succeeded", "s per run");
  std::printf("%8d %10ld %8ld %10ld %12s\n", 0, bench::memoryOf(agent.Pid()).rssKiB, openFds(agent.Pid()),
              finishedRuns(db).second, "-");
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  auto lap = start;
  const std::string body = fmt::format(R"({{"id":"{}"}})", kSource);
  long base = finishedRuns(db).first;
  int done = 0;
  std::mt19937 rng(7);
  for (; done < runs; ++done) {
    if (bench::secondsSince(start) > minutes * 60.0) break;
    std::ofstream(root / "d0" / fmt::format("f{}.bin", rng() % static_cast<unsigned>(files)), std::ios::app)
        << "change " << done << "\n";
    std::ofstream(root / fmt::format("new{}.txt", done)) << "added by run " << done << "\n";
    int st = 0;
    for (int tries = 0; (st = post(port, "/api/run", token, body)) != 200; ++tries) {
      if (tries > 600) return fail(fmt::format("run-now answered {} for a minute", st));
      std::this_thread::sleep_for(100ms);
    }
    while (finishedRuns(db).first < base + done + 1) {
      if (!bench::Alive(agent)) return fail("fhagent exited");
      if (bench::secondsSince(start) > minutes * 60.0 + 300) return fail("a run did not finish in five minutes");
      std::this_thread::sleep_for(20ms);
    }
    if ((done + 1) % 100 == 0) {
      double per = bench::secondsSince(lap) / 100;
      lap = std::chrono::steady_clock::now();
      std::printf("%8d %10ld %8ld %10ld %12.2f\n", done + 1, bench::memoryOf(agent.Pid()).rssKiB, openFds(agent.Pid()),
                  finishedRuns(db).second - 1, per);
      std::fflush(stdout);
    }
  }
  auto [finished, succeeded] = finishedRuns(db);
  std::printf("agent_soak: %d runs in %.1f min (%s); %ld of %ld finished runs succeeded (the catch-up included)\n",
              done, bench::secondsSince(start) / 60, done < runs ? "stopped by the time limit" : "all", succeeded,
              finished);
  std::printf("agent_soak: at the end VmRSS %ld KiB, %ld open fds\n", bench::memoryOf(agent.Pid()).rssKiB,
              openFds(agent.Pid()));
  agent.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return succeeded == finished ? 0 : 1;
}
