// fhagent under abuse, with real Kopia: killed at chosen and random moments across backups, a backup
// program that hangs, and a restore that runs out of disk.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "state/sqlite/store.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Eventually;

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One start of fhagent with its console; output goes to <name>.out and <name>.err. An agent still
// running when its test ends is killed, not stopped: surviving that is what this suite checks.
class Agent {
 public:
  Agent(const testing::TempDir& dir, const std::string& name, const std::vector<std::string>& env,
        const std::string& pathFirst = FH_KOPIA_DIR)
      : child_(options(dir, name, env, pathFirst)) {}
  ~Agent() { child_.Kill(); }
  void Signal(int sig) { child_.Signal(sig); }
  // The exit status, -signal, or -1000 when it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit) { return child_.Wait(limit); }
  // Waits for the console's address line; false when it did not come within `limit`.
  bool WaitConsole(std::chrono::milliseconds limit) {
    std::optional<testing::Console> console;
    if (!Eventually([&] { return (console = testing::ConsoleIn(child_.Out())).has_value(); }, limit)) return false;
    port_ = console->port;
    token_ = console->token;
    return true;
  }
  testing::Response Call(const std::string& method, const std::string& target, const std::string& body = "") {
    testing::Request r{method, target, {{"X-Fernhollow-Token", token_}}, body};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return testing::Send(port_, r);
  }
  std::string Log() const { return child_.Err() + child_.Out(); }

 private:
  static testing::ChildOptions options(const testing::TempDir& dir, const std::string& name,
                                       const std::vector<std::string>& env, const std::string& pathFirst) {
    auto o = testing::AgentOptions(FH_AGENT_PATH, pathFirst, dir.path(), dir / (name + ".out"), dir / (name + ".err"));
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }

  testing::Child child_;
  int port_ = 0;
  std::string token_;
};

// The end of the newest log Kopia wrote under `dir` (its commands log their retries there), for a
// failure message: what the agent's own log cannot show of a backup that did not end.
std::string newestKopiaLog(const testing::TempDir& dir) {
  std::optional<fs::directory_entry> newest;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir.path(), ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->path().parent_path().filename() != "cli-logs") continue;
    if (!newest || it->last_write_time(ec) > newest->last_write_time(ec)) newest = *it;
  }
  if (!newest) return "(no Kopia log found)";
  auto text = ReadFile(newest->path());
  if (!text) return "(cannot read " + newest->path().string() + ")";
  constexpr size_t kTail = 8192;
  return "the end of " + newest->path().string() + ":\n" +
         text->substr(text->size() > kTail ? text->size() - kTail : 0);
}

// Runs of a source as the agent recorded them, oldest first, read through a store of our own.
std::vector<core::Run> runs(const testing::TempDir& dir, const std::string& source = "docs") {
  auto s = state::sqlite::Store::Open((dir / "state" / "state.db").string());
  if (!s) return {};
  auto r = (*s)->ListRuns(Context::Background(), source, 0);
  (void)(*s)->Close();
  auto out = r.value_or(std::vector<core::Run>{});
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

// SQLite's own check of the whole database file: "ok" when sound.
std::string integrityCheck(const fs::path& db) {
  sqlite3* h = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    out.clear();
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!out.empty()) out += "; ";
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    } else {
      out = sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

std::string readTree(const fs::path& root) {
  std::string out;
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& f : files) out += fs::relative(f, root).string() + "=" + ReadFile(f).value_or("?") + "\n";
  return out;
}

// Real Kopia on the agent's repository (its connection file under the base folder).
struct KopiaOut {
  int status = -1;
  std::string output;
};
KopiaOut kopia(const testing::TempDir& dir, const std::string& passphrase, const std::string& args) {
  std::string cmd = fmt::format(
      "env KOPIA_CONFIG_PATH={} KOPIA_CACHE_DIRECTORY={} KOPIA_LOG_DIR={} KOPIA_CHECK_FOR_UPDATES=false "
      "KOPIA_PASSWORD='{}' {}/kopia {} 2>&1",
      (dir / "repo" / "kopia.config").string(), (dir / "kopia-cache").string(), (dir / "kopia-logs").string(),
      passphrase, FH_KOPIA_DIR, args);
  KopiaOut r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string configText(const testing::TempDir& dir, const std::string& extra = "") {
  return R"({"repoBaseDir":")" + (dir / "repo").string() + R"(","stateDB":")" + (dir / "state" / "state.db").string() +
         R"(","console":{"addr":"127.0.0.1:0","endpointFile":")" + (dir / "console.json").string() +
         R"("},"sources":[{"id":"docs","name":"Docs","paths":[")" + (dir / "files").string() +
         R"("],"schedule":{"cron":"0 0 1 1 *"}}])" + extra + "}";
}

// Processes still running Kopia on this test's repository.
std::vector<std::string> kopiaLeft(const testing::TempDir& dir) {
  const std::string mark = "KOPIA_CONFIG_PATH=" + (dir / "repo" / "kopia.config").string();
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream env(ReadFile(it->path() / "environ").value_or(""));
    for (std::string entry; std::getline(env, entry, '\0');) {
      if (entry == mark) {
        out.push_back(it->path().filename().string() + " " + ReadFile(it->path() / "cmdline").value_or(""));
        break;
      }
    }
  }
  return out;
}

bool isNew(const core::Run& r, const std::set<std::string>& before) {
  return !before.contains(r.ID);
}

// The state letter of a process in /proc ('R', 'S', 'T' stopped, 'Z' ended but not reaped);
// '\0' once it is gone.
char procState(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// The real Kopia making a snapshot on this test's repository, if one runs.
std::optional<pid_t> snapshotProgram(const testing::TempDir& dir) {
  static const fs::path kReal = fs::canonical(FH_KOPIA_DIR "/kopia");
  for (const std::string& entry : kopiaLeft(dir)) {
    pid_t pid = static_cast<pid_t>(std::stol(entry));
    std::error_code ec;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) != kReal) continue;
    std::string cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid)).value_or("");
    if (cmdline.find(std::string("snapshot\0create\0", 16)) != std::string::npos) return pid;
  }
  return std::nullopt;
}

// Where a kill landed, as seen at its moment.
constexpr const char* kBeforeSnapshot = "before the snapshot";  // the run open, Kopia not started
constexpr const char* kDuringSnapshot = "during the snapshot";  // Kopia's snapshot running
constexpr const char* kAfterSnapshot = "after the snapshot";    // Kopia's snapshot saved, the agent not told
constexpr const char* kStoreWrite = "inside a store write";     // within a write to the state database

// What each kill aims at. A random moment is named by what it found.
enum class Aim { kBefore, kDuring, kAfter, kStoreWrite, kRandom };

// Kopia as the kill suite starts it: a snapshot can be held at a gate (a named pipe in `gates`)
// just before Kopia starts it and just after it ends, while the agent waits on it. A file
// "at-<gate>" says the snapshot reached that gate; "at-after" holds Kopia's exit status.
std::string gatedKopia(const fs::path& gates) {
  return fmt::format(R"(#!/bin/sh
g='{0}'
if [ "$1" = snapshot ] && [ "$2" = create ]; then
  if [ -p "$g/before" ]; then
    : > "$g/at-before"
    : < "$g/before"
  fi
  if [ -p "$g/after" ]; then
    '{1}' "$@"
    status=$?
    echo $status > "$g/at-after"
    : < "$g/after"
    exit $status
  fi
fi
exec '{1}' "$@"
)",
                     gates.string(), FH_KOPIA_DIR "/kopia");
}

// Lets a snapshot held at a gate go on: opening the pipe for writing ends the reader's wait.
bool openGate(const fs::path& gate) {
  return Eventually(
      [&] {
        int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;  // ENXIO: the reader has not opened its end yet
        ::close(fd);
        return true;
      },
      30s);
}

// SIGKILL across backups of a few thousand small files, aimed in a seeded order at each moment
// that matters: before Kopia starts the snapshot, while it runs, once it has saved it but the
// agent has not recorded it, and inside a write to the state database; a few more land at
// random moments. Each start must find a sound database, close what the kill left open and
// catch up exactly once; at the end the repository verifies and a restore gives back the
// folder byte for byte.
TEST(AgentReliability, KilledAtRandomMomentsLosesNothing) {
  testing::TempDir dir;
  const std::string passphrase = "kill suite passphrase";
  const std::string passEnv = "FERNHOLLOW_PASSPHRASE=" + passphrase;
  const unsigned seed = [] {
    const char* s = ::getenv("FH_KILL_SEED");
    return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : std::random_device()();
  }();
  std::printf("kill suite: seed %u (set FH_KILL_SEED to repeat)\n", seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  constexpr int kFiles = 3000;
  std::mt19937 content(1);
  auto fileName = [](unsigned i) { return fmt::format("files/d{:02}/f{:04}.txt", i % 30, i); };
  auto fill = [&](unsigned i, int round) {
    std::string text(100 + content() % 3000, ' ');
    for (auto& c : text) c = static_cast<char>('a' + content() % 26);
    dir.Write(fileName(i), fmt::format("{} {}\n", round, text));
  };
  for (unsigned i = 0; i < kFiles; ++i) fill(i, 0);
  dir.Write("agent.json", configText(dir));
  const fs::path db = dir / "state" / "state.db";

  // A first start backs the folder up whole (the catch-up of a source that never ran), then a
  // second backup after a few changes gives the length of the backups the kills will hit.
  double backupSeconds = 0;
  {
    Agent a(dir, "start0", {passEnv});
    ASSERT_TRUE(a.WaitConsole(60s)) << a.Log();
    ASSERT_TRUE(Eventually([&] { return !runs(dir).empty() && runs(dir).back().State.Terminal(); }, 180s)) << a.Log();
    ASSERT_EQ(runs(dir).back().State, core::RunState::kSucceeded) << a.Log();
    for (unsigned i = 0; i < 5; ++i) fill(rng() % kFiles, 1);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(a.Call("POST", "/api/run", R"({"id":"docs"})").status, 200);
    ASSERT_TRUE(Eventually([&] { return runs(dir).size() == 2 && runs(dir).back().State.Terminal(); }, 120s))
        << a.Log();
    ASSERT_EQ(runs(dir).back().State, core::RunState::kSucceeded) << a.Log();
    backupSeconds = secondsSince(t0);
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(20s), 0) << a.Log();
  }
  std::printf("kill suite: a backup after a few changes takes %.2f s through the agent\n", backupSeconds);

  // Four kills aimed at each moment and four at random ones, in a seeded order.
  std::vector<Aim> aims;
  for (Aim a : {Aim::kBefore, Aim::kDuring, Aim::kAfter, Aim::kStoreWrite, Aim::kRandom}) aims.insert(aims.end(), 4, a);
  std::shuffle(aims.begin(), aims.end(), rng);
  const int kKills = static_cast<int>(aims.size());
  const fs::path gates = dir / "gates";
  dir.Write("bin/kopia", gatedKopia(gates));
  ::chmod((dir / "bin" / "kopia").c_str(), 0755);
  std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
  // The write-holding library is preloaded ahead of the sanitizer runtime, which would refuse that.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";

  std::map<std::string, int> killedIn;  // where each kill landed
  int catchups = 0;
  bool frozeAtStart = false;  // the first aim at a running snapshot stops it at once
  for (int k = 1; k <= kKills; ++k) {
    const Aim aim = aims[static_cast<size_t>(k - 1)];
    SCOPED_TRACE(fmt::format("kill {} (seed {})", k, seed));
    for (int c = 0; c < 5; ++c) fill(rng() % kFiles, k + 1);
    auto before = runs(dir);
    ASSERT_FALSE(before.empty());
    std::set<std::string> known;
    for (const auto& r : before) known.insert(r.ID);
    const bool wantCatchup = before.back().State != core::RunState::kSucceeded;
    const std::string orphan = before.back().State.Terminal() ? "" : before.back().ID;

    fs::remove_all(gates);
    fs::create_directories(gates);
    if (aim == Aim::kBefore) {
      ASSERT_EQ(::mkfifo((gates / "before").c_str(), 0600), 0);
    }
    if (aim == Aim::kAfter || aim == Aim::kStoreWrite) {
      ASSERT_EQ(::mkfifo((gates / "after").c_str(), 0600), 0);
    }
    std::vector<std::string> env = {passEnv};
    if (aim == Aim::kStoreWrite) {
      env.push_back("LD_PRELOAD=" FH_HOLD_STORE_WRITE);
      env.push_back("FH_HOLD_STORE_WRITE=" + (gates / "store").string());
      env.push_back("ASAN_OPTIONS=" + asan);
    }
    Agent a(dir, fmt::format("start{}", k), env, (dir / "bin").string());
    ASSERT_TRUE(a.WaitConsole(60s)) << a.Log();
    // Unfinished runs are closed before the console opens.
    for (const auto& r : runs(dir)) {
      if (!known.contains(r.ID)) continue;
      EXPECT_TRUE(r.State.Terminal()) << r.ID << " left " << r.State.str();
      if (r.ID == orphan) {
        EXPECT_EQ(r.State, core::RunState::kFailed);
        EXPECT_EQ(r.ErrorDetail, "the agent stopped before this run finished");
      }
    }
    // The backup this start makes: the catch-up after a failed or unfinished run, else one
    // asked for in the console.
    if (!wantCatchup) {
      ASSERT_EQ(a.Call("POST", "/api/run", R"({"id":"docs"})").status, 200) << a.Log();
    }
    auto openRun = [&] {
      for (const auto& r : runs(dir))
        if (isNew(r, known)) return !r.State.Terminal();
      return false;
    };
    ASSERT_TRUE(Eventually(
        [&] {
          auto rs = runs(dir);
          return std::any_of(rs.begin(), rs.end(), [&](auto& r) { return isNew(r, known); });
        },
        60s))
        << a.Log();

    // Waits for the aimed moment, then names where the kill lands.
    std::string landed, detail;
    switch (aim) {
      case Aim::kBefore:
        ASSERT_TRUE(Eventually([&] { return fs::exists(gates / "at-before"); }, 60s)) << a.Log();
        landed = !snapshotProgram(dir) && openRun() ? kBeforeSnapshot : "before the snapshot, yet not as expected";
        break;
      case Aim::kDuring: {
        std::optional<pid_t> kopiaPid;
        ASSERT_TRUE(Eventually([&] { return (kopiaPid = snapshotProgram(dir)).has_value() || !openRun(); }, 60s))
            << a.Log();
        if (kopiaPid) {
          // Stopped where it is, so the kill finds it mid-snapshot.
          const int within = frozeAtStart ? static_cast<int>(backupSeconds * 300) : 0;
          frozeAtStart = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, within)(rng)));
          ::kill(*kopiaPid, SIGSTOP);
          ASSERT_TRUE(Eventually([&] { return procState(*kopiaPid) != 'R' && procState(*kopiaPid) != 'S'; }, 10s));
        }
        landed = kopiaPid && procState(*kopiaPid) == 'T' ? kDuringSnapshot
                 : openRun()                             ? "beside the snapshot (Kopia ended before it was stopped)"
                                                         : "idle (the backup ended before the kill)";
        break;
      }
      case Aim::kAfter: {
        ASSERT_TRUE(Eventually([&] { return fs::exists(gates / "at-after"); }, 120s)) << a.Log();
        const std::string status = ReadFile(gates / "at-after").value_or("");
        landed = status == "0\n" && openRun() ? std::string(kAfterSnapshot)
                                              : "after a snapshot that failed (status " + status + ")";
        break;
      }
      case Aim::kStoreWrite: {
        ASSERT_TRUE(Eventually([&] { return fs::exists(gates / "at-after"); }, 120s)) << a.Log();
        // Armed now, so the write held is one the agent makes as it records the snapshot: the
        // first (the log's header or a page's) or the second of the transaction.
        dir.Write("gates/store", std::to_string(1 + rng() % 2));
        ASSERT_TRUE(openGate(gates / "after"));
        ASSERT_TRUE(Eventually([&] { return fs::exists(gates / "store.held"); }, 60s))
            << "the agent wrote nothing to its database after the snapshot\n"
            << a.Log();
        detail = ReadFile(gates / "store.held").value_or("");
        if (!detail.empty() && detail.back() == '\n') detail.pop_back();
        // The database is not read here: the held write keeps its lock. That the run is still
        // open is checked after the kill.
        landed = detail.find(db.string() + "-wal") != std::string::npos ? std::string(kStoreWrite)
                                                                        : "a write held elsewhere: " + detail;
        break;
      }
      case Aim::kRandom: {
        // A quarter land within the first moments of the run (before or as Kopia starts); the
        // rest anywhere up to just past its usual end. The agent is stopped to be looked at.
        const int window = rng() % 4 == 0 ? 60 : static_cast<int>(backupSeconds * 1100);
        auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, window)(rng));
        std::this_thread::sleep_for(delay);
        a.Signal(SIGSTOP);
        std::optional<pid_t> kopiaPid = snapshotProgram(dir);
        if (kopiaPid) ::kill(*kopiaPid, SIGSTOP);
        // Anything else is named after the kill by the run it left.
        if (kopiaPid) landed = kDuringSnapshot;
        detail = fmt::format("after {} ms", delay.count());
        break;
      }
    }
    a.Signal(SIGKILL);
    ASSERT_EQ(a.Wait(10s), -SIGKILL);

    ASSERT_EQ(integrityCheck(db), "ok");
    // Kopia goes with the agent: nothing works on the repository unwatched.
    EXPECT_TRUE(Eventually([&] { return kopiaLeft(dir).empty(); }, 5s)) << kopiaLeft(dir).front();
    std::vector<core::Run> made;
    for (const auto& r : runs(dir))
      if (isNew(r, known)) made.push_back(r);
    ASSERT_EQ(made.size(), 1u) << "one backup per start";
    EXPECT_EQ(made[0].Trigger == core::RunTrigger::kCatchup, wantCatchup)
        << "trigger " << made[0].Trigger.str() << ", catch-up expected: " << wantCatchup;
    if (landed.empty()) landed = made[0].State.Terminal() ? "idle (random)" : "beside the snapshot (random)";
    if (landed == kBeforeSnapshot || landed == kDuringSnapshot || landed == kAfterSnapshot || landed == kStoreWrite) {
      // What the kill cut short is still open: the next start must close it and catch up.
      EXPECT_FALSE(made[0].State.Terminal()) << landed << ": " << made[0].State.str();
    }
    catchups += made[0].Trigger == core::RunTrigger::kCatchup;
    ++killedIn[landed];
    std::printf("kill suite: kill %2d %s; backup %s %s\n", k, landed.c_str(), made[0].State.str().c_str(),
                detail.c_str());
  }
  std::string tally;
  for (auto& [where, n] : killedIn) tally += fmt::format("\n  {:2} {}", n, where);
  std::printf("kill suite: %d kills survived, %d catch-ups; kills by moment:%s\n", kKills, catchups, tally.c_str());
  for (auto where : {kBeforeSnapshot, kDuringSnapshot, kAfterSnapshot, kStoreWrite}) {
    EXPECT_GE(killedIn[where], 1) << "no kill landed " << where;
  }
  fs::remove_all(gates);

  // A last start brings the repository up to the folder as it is now.
  for (int c = 0; c < 5; ++c) fill(rng() % kFiles, 99);
  std::string snapshot;
  {
    auto before = runs(dir);
    std::set<std::string> known;
    for (const auto& r : before) known.insert(r.ID);
    const bool wantCatchup = before.back().State != core::RunState::kSucceeded;
    Agent a(dir, "final", {passEnv});
    ASSERT_TRUE(a.WaitConsole(60s)) << a.Log();
    if (!wantCatchup) {
      ASSERT_EQ(a.Call("POST", "/api/run", R"({"id":"docs"})").status, 200) << a.Log();
    }
    ASSERT_TRUE(Eventually(
        [&] {
          auto rs = runs(dir);
          return !rs.empty() && isNew(rs.back(), known) && rs.back().State.Terminal();
        },
        180s))
        << a.Log();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(20s), 0) << a.Log();
    auto rs = runs(dir);
    ASSERT_EQ(rs.back().State, core::RunState::kSucceeded) << rs.back().ErrorDetail;
    EXPECT_EQ(rs.back().Trigger == core::RunTrigger::kCatchup, wantCatchup);
    for (const auto& r : rs) EXPECT_TRUE(r.State.Terminal()) << r.ID << " left " << r.State.str();
    snapshot = rs.back().SnapshotID;
    std::printf("kill suite: %zu runs recorded in all\n", rs.size());
  }
  ASSERT_EQ(integrityCheck(db), "ok");
  auto verify = kopia(dir, passphrase, "snapshot verify --verify-files-percent=100");
  EXPECT_EQ(verify.status, 0) << verify.output;
  auto restore = kopia(dir, passphrase, "snapshot restore " + snapshot + " " + (dir / "restored").string());
  ASSERT_EQ(restore.status, 0) << restore.output;
  EXPECT_TRUE(readTree(dir / "restored") == readTree(dir / "files")) << "the restore differs from the folder";
}

// The WebDAV storage dies in the middle of a backup and comes back: the run is retried after
// its back-off and succeeds, no run stays open, and the bridge says it cannot reach the server
// once a minute at most for the same failure, not once per request.
TEST(AgentReliability, StorageKilledMidBackupIsRetriedAndLoggedOncePerMinute) {
  testing::TempDir dir;
  tlsbridge::testdata::TestCA ca("Fernhollow storage test CA");
  auto server = ca.Server({"127.0.0.1"}, {});
  auto client = ca.Client("desk-storage");
  dir.Write("ca.pem", ca.CertPEM());
  dir.Write("repo/control/client-cert.pem", client.certPEM);
  dir.Write("repo/control/client-key.pem", client.keyPEM);
  ::chmod((dir / "repo" / "control" / "client-key.pem").c_str(), 0600);
  fs::create_directories(dir / "dav" / "repo");
  // A fixed port, so that the storage comes back where the agent's repository points.
  const int port = tlsbridge::testdata::FreePort();
  auto startStorage = [&](std::string& whyNot) {
    return tlsbridge::testdata::StartRclone(dir / "dav", dir / "rclone", server, ca.CertPEM(), whyNot, port);
  };
  std::string whyNot;
  auto storage = startStorage(whyNot);
  if (!storage) GTEST_SKIP() << whyNot;

  // Enough incompressible data that the backup is still uploading when the storage dies.
  std::mt19937_64 rng(11);
  std::string buf(1 << 20, '\0');
  for (int i = 0; i < 120; ++i) {
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&buf[k], &v, 8);
    }
    dir.Write(fmt::format("files/d{}/f{}.bin", i % 6, i), buf);
  }
  // Kopia keeps retrying a dead WebDAV server on its own; the stall watchdog (one minute here)
  // ends that attempt, and the agent's back-off starts the next.
  dir.Write("agent.json",
            configText(dir, fmt::format(R"(,"server":{{"url":"https://127.0.0.1:{}/repo","caCertFile":{:?}}},)"
                                        R"("reliability":{{"stallTimeout":"1m"}})",
                                        port, (dir / "ca.pem").string())));
  Agent a(dir, "agent", {"FERNHOLLOW_PASSPHRASE=storage test passphrase"});
  ASSERT_TRUE(Eventually(
      [&] {
        auto rs = runs(dir);
        return !rs.empty() && rs.back().State == core::RunState::kRunning;
      },
      120s))
      << a.Log();
  std::this_thread::sleep_for(1500ms);
  storage->Stop();
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_FALSE(runs(dir).back().State.Terminal()) << "the backup ended before the storage died; make it larger";
  // The attempt fails; the agent records it and waits to try again.
  ASSERT_TRUE(Eventually([&] { return runs(dir).back().State == core::RunState::kRetryWait; }, 180s))
      << runs(dir).back().State.str() << "\n"
      << a.Log() << "\n"
      << newestKopiaLog(dir);
  const double down = secondsSince(killedAt);
  EXPECT_EQ(runs(dir).back().ErrorClass, core::ErrorClass::kTransient) << runs(dir).back().ErrorDetail;
  storage = startStorage(whyNot);
  ASSERT_TRUE(storage) << whyNot;
  ASSERT_TRUE(Eventually([&] { return runs(dir).back().State.Terminal(); }, 180s)) << a.Log() << "\n"
                                                                                   << newestKopiaLog(dir);
  auto rs = runs(dir);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].State, core::RunState::kSucceeded) << rs[0].ErrorDetail << "\n" << a.Log();
  EXPECT_GE(rs[0].Attempt, 2);
  EXPECT_NE(a.Log().find("trying again in 5s"), std::string::npos) << a.Log();
  // The bridge may still log while the storage comes back: the lines are counted over the whole
  // time from the kill to the run's end.
  const double logged = secondsSince(killedAt);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(20s), 0) << a.Log();

  // The bridge's lines about the dead storage: each failure text at most once a minute.
  std::map<std::string, int> lines;
  std::istringstream log(a.Log());
  for (std::string line; std::getline(log, line);) {
    auto at = line.find("tlsbridge: cannot reach the backup server: ");
    if (at == std::string::npos) continue;
    std::string text = line.substr(at);
    if (auto more = text.find(" further attempts not logged)"); more != std::string::npos)
      text = text.substr(0, text.rfind(" (", more));
    ++lines[text];
  }
  EXPECT_FALSE(lines.empty()) << "the bridge said nothing about the dead storage\n" << a.Log();
  const int allowed = 1 + static_cast<int>(logged / 60);
  for (const auto& [text, n] : lines) {
    EXPECT_LE(n, allowed) << text << " logged " << n << " times in " << logged << " s";
  }
  std::printf("storage kill: down %.1f s, %zu distinct bridge line(s), run succeeded on attempt %lld\n", down,
              lines.size(), static_cast<long long>(rs[0].Attempt));
}

// Whether a process is gone (a zombie waiting for its reaper counts as gone).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The backup program stops reporting progress: after the stall timeout the agent ends it with
// its whole process tree, records the attempt failed with the stall sentence and tries again.
TEST(AgentReliability, HungBackupProgramIsStoppedWithItsChildrenAndRetried) {
  testing::TempDir dir;
  dir.Write("files/a.txt", "alpha");
  // "kopia" here is the recording stand-in; for the first snapshot it first starts a child of
  // its own (a sleeping process), so that the tree the agent must end has two levels.
  // Its script: the repository is made and opened; the first snapshot reports progress once and
  // then hangs, the second answers at once.
  const std::string snapshot =
      R"({"id":"s-stall","startTime":"2026-01-01T00:00:00Z","stats":{"totalSize":5,"nonCachedFiles":1},)"
      R"("rootEntry":{"obj":"ks-stall","summ":{"size":5,"files":1}},"tags":{}})";
  const std::string script = fmt::format(
      R"({{"rules":[
  {{"args":["repository","create"],"responses":[{{"touchConfig":true}}]}},
  {{"args":["repository","connect"],"responses":[{{"touchConfig":true}}]}},
  {{"args":["snapshot","create"],"responses":[
    {{"stderr":" / 0 hashing, 1 hashed (5 B), 0 cached (0 B), uploaded 0 B, estimating...\r","hang":true}},
    {{"stdout":{0:?}}}]}},
  {{"args":["snapshot","list"],"responses":[{{"stdout":{1:?}}}]}},
  {{"args":["manifest","show"],"responses":[{{"stdout":{2:?}}}]}}]}})",
      snapshot, "[" + snapshot + "]",
      "// id: s-stall\n// label type:snapshot\n" + std::string(R"({"id":"","startTime":"2026-01-01T00:00:00Z",)") +
          R"("stats":{"totalSize":5,"nonCachedFiles":1},"rootEntry":{"obj":"ks-stall","summ":{"size":5,"files":1}}})");
  dir.Write("bin/kopia", fmt::format(R"(#!/bin/sh
if [ "$1" = snapshot ] && [ "$2" = create ] && [ ! -e "{0}/tree.pids" ]; then
  echo $$ >> "{0}/tree.pids"
  sleep 100000 &
  echo $! >> "{0}/tree.pids"
fi
exec {1} "$@"
)",
                                     dir.path().string(), FH_FAKE_KOPIA));
  ::chmod((dir / "bin" / "kopia").c_str(), 0755);
  // The stand-in reads its script beside the connection file, which the agent keeps in its base folder.
  dir.Write("repo/fake-kopia.json", script);
  // The folder repository the agent measures around a backup: its marker blob and one pack.
  dir.Write("repo/repo/kopia.repository.f", std::string(100, 'r'));
  dir.Write("repo/repo/p/p1.f", std::string(900, 'p'));
  dir.Write("agent.json", configText(dir, R"(,"reliability":{"stallTimeout":"1m"})"));

  Agent a(dir, "agent", {"FERNHOLLOW_PASSPHRASE=stall test passphrase"}, (dir / "bin").string());
  ASSERT_TRUE(Eventually(
      [&] {
        auto rs = runs(dir);
        return !rs.empty() && rs.back().State == core::RunState::kRetryWait;
      },
      150s))
      << a.Log() << ReadFile(dir / "repo" / "fake-kopia.log").value_or("");
  auto r = runs(dir).back();
  EXPECT_EQ(r.Attempt, 1);
  EXPECT_EQ(r.ErrorClass, core::ErrorClass::kTransient);
  EXPECT_EQ(r.ErrorDetail, "no progress for 1m0s; the backup program was stopped");
  // Both processes of the stand-in's tree have ended.
  auto pids = ReadFile(dir / "tree.pids").value_or("");
  std::vector<pid_t> tree;
  for (std::istringstream in(pids); in;) {
    long p = 0;
    if (in >> p) tree.push_back(static_cast<pid_t>(p));
  }
  ASSERT_EQ(tree.size(), 2u) << pids;
  for (pid_t p : tree) EXPECT_TRUE(Eventually([&] { return gone(p); }, 5s)) << "process " << p << " still runs";

  // The retry's stand-in answers at once.
  ASSERT_TRUE(Eventually([&] { return runs(dir).back().State.Terminal(); }, 60s)) << a.Log();
  r = runs(dir).back();
  EXPECT_EQ(r.State, core::RunState::kSucceeded) << r.ErrorDetail << "\n" << a.Log();
  EXPECT_EQ(r.Attempt, 2);
  EXPECT_EQ(runs(dir).size(), 1u) << "the retry is an attempt of the same run";
  EXPECT_NE(a.Log().find("made no progress for 1m0s; the backup program was stopped"), std::string::npos) << a.Log();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(20s), 0) << a.Log();
}

// A restore into a file system that is too small. With an empty target the agent sees it
// beforehand and says how much room is needed; into a folder with files (overwrite, no room
// check), the disk fills while Kopia writes. Either way: a sentence, no staging or half-written
// files left behind, and an agent that still answers and backs up.
TEST(AgentReliability, RestoreIntoAFullDiskFailsWithTheRoomSentenceAndTheAgentCarriesOn) {
  testing::TempDir dir;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    const int err = errno;
    const std::string why = fmt::format(
        "disk full: SKIPPED, not run: mounting a 1 MB tmpfs at {} failed ({}); the test needs the right to mount "
        "(root, or CAP_SYS_ADMIN in a container)",
        small.string(), std::strerror(err));
    std::printf("%s\n", why.c_str());
    std::fflush(stdout);
    GTEST_SKIP() << why;
  }
  std::printf("disk full: restoring into a 1 MB tmpfs at %s\n", small.c_str());
  std::fflush(stdout);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 6; ++i) {
    std::string data(512 * 1024, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    dir.Write(fmt::format("files/part{}.bin", i), data);
  }
  dir.Write("agent.json", configText(dir));
  Agent a(dir, "agent", {"FERNHOLLOW_PASSPHRASE=disk full passphrase"});
  ASSERT_TRUE(a.WaitConsole(60s)) << a.Log();
  ASSERT_TRUE(Eventually([&] { return !runs(dir).empty() && runs(dir).back().State.Terminal(); }, 120s)) << a.Log();
  ASSERT_EQ(runs(dir).back().State, core::RunState::kSucceeded) << a.Log();
  const std::string snapshot = runs(dir).back().SnapshotID;

  struct Case {
    std::string name;
    std::string target;
    std::string prefill;  // a file put in the target first, so that no room check runs
    std::string sentence;
  };
  const Case cases[] = {
      {"empty target", "empty", "", "there is not enough room to restore into"},
      {"target with files", "full", "kept.txt", "the disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = small / c.target;
    fs::create_directories(target);
    if (!c.prefill.empty()) dir.Write(fs::relative(target / c.prefill, dir.path()).string(), "mine");
    auto started = a.Call("POST", "/api/restore",
                          json::Marshal(json::Value{{"snapshotId", snapshot},
                                                    {"target", target.string()},
                                                    {"select", json::Value::array()},
                                                    {"conflict", "overwrite"}}));
    ASSERT_EQ(started.status, 202) << started.body;
    std::string job = json::Parse(started.body).value()["id"];
    json::Value done;
    ASSERT_TRUE(Eventually(
        [&] {
          done = json::Parse(a.Call("GET", "/api/restore/status?id=" + job).body).value_or(json::Value());
          return done["state"] != "running";
        },
        120s));
    EXPECT_EQ(done["state"], "failed") << done.dump();
    std::string error = done.value("error", "");
    EXPECT_NE(error.find(c.sentence), std::string::npos) << error;
    // Only what was there before, and whole restored files, are left.
    for (auto& e : fs::recursive_directory_iterator(small)) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".fh-restore-")) << "staging folder left: " << e.path();
      if (!e.is_regular_file() || name == c.prefill) continue;
      auto rel = fs::relative(e.path(), target).string();
      EXPECT_EQ(ReadFile(e.path()).value_or(""), ReadFile(dir / "files" / rel).value_or("missing"))
          << "partial or stray file left: " << e.path();
    }
    fs::remove_all(target);
  }

  // The agent is healthy: it answers, and its next backup succeeds.
  ASSERT_EQ(a.Call("GET", "/api/status").status, 200);
  dir.Write("files/later.txt", "after the full disk");
  ASSERT_EQ(a.Call("POST", "/api/run", R"({"id":"docs"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return runs(dir).size() == 2 && runs(dir).back().State.Terminal(); }, 120s)) << a.Log();
  EXPECT_EQ(runs(dir).back().State, core::RunState::kSucceeded) << runs(dir).back().ErrorDetail;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(20s), 0) << a.Log();
}

}  // namespace
}  // namespace fh
