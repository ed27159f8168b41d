// fhagent backing up for real with Kopia: a scheduled backup, the sealed passphrase on the
// next start, a crash in the middle of a backup, and a stop in the middle of one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "state/sqlite/store.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

class Agent {
 public:
  Agent(const testing::TempDir& dir, std::vector<std::string> env) : log_(dir / "stderr.txt") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(e, 1);
      ::dup2(e, 2);
      ::chdir(dir.path().c_str());
      std::string path = "PATH=" FH_KOPIA_DIR ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
      ::putenv(path.data());
      std::string keys = "FERNHOLLOW_KEY_DIR=" + (dir / "keys").string();
      ::putenv(keys.data());
      ::unsetenv("FERNHOLLOW_PASSPHRASE");
      for (auto& kv : env) ::putenv(kv.data());
      const char* argv[] = {FH_AGENT_PATH, "-config", "agent.json", nullptr};
      ::execv(FH_AGENT_PATH, const_cast<char**>(argv));
      ::_exit(127);
    }
  }
  ~Agent() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1000;
  }
  std::string Log() const { return ReadFile(log_).value_or(""); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Runs of a source as the agent recorded them, read through a store of our own.
std::vector<core::Run> runs(const testing::TempDir& dir, const std::string& source) {
  auto s = state::sqlite::Store::Open((dir / "state" / "state.db").string());
  if (!s) return {};
  auto r = (*s)->ListRuns(Context::Background(), source, 0);
  (void)(*s)->Close();
  return r.value_or(std::vector<core::Run>{});
}

// Polls for an outside event (the agent's backup progressing); the limit turns a hang into a failure.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

void writeConfig(const testing::TempDir& dir, const std::string& cron) {
  dir.Write("agent.json", R"({"repoBaseDir":")" + (dir / "repo").string() + R"(","stateDB":")" +
                              (dir / "state" / "state.db").string() +
                              R"(","sources":[{"id":"docs","name":"Docs","paths":[")" + (dir / "files").string() +
                              R"("],"schedule":{"cron":")" + cron + R"("}}]})");
}

// A tree large enough that its backup is still running when the test acts on it.
void bigTree(const testing::TempDir& dir, int files) {
  std::mt19937_64 rng(42);
  std::string buf(1 << 20, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&buf[k], &v, 8);
    }
    dir.Write("files/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin", buf);
  }
}

bool anyIn(const std::vector<core::Run>& rs, std::string_view state) {
  return std::any_of(rs.begin(), rs.end(), [&](auto& r) { return r.State == state; });
}

TEST(AgentBackup, ScheduledBackupSealsThePassphraseAndTheNextStartUsesIt) {
  testing::TempDir dir;
  dir.Write("files/a.txt", "alpha");
  dir.Write("files/sub/b.txt", "beta");
  writeConfig(dir, "* * * * *");
  {
    Agent a(dir, {"FERNHOLLOW_PASSPHRASE=correct horse battery staple"});
    ASSERT_TRUE(eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kSucceeded); }, 70s)) << a.Log();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(10s), 0) << a.Log();
  }
  auto first = runs(dir, "docs");
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(first.back().SnapshotID.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "repo" / "passphrase.seal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dir / "repo" / "passphrase.seal")->find("correct horse"), std::string::npos);

  // Without the variable: a failed run makes the catch-up back the source up at once, which
  // needs the repository opened with the sealed passphrase.
  {
    auto s = state::sqlite::Store::Open((dir / "state" / "state.db").string());
    ASSERT_TRUE(s);
    core::Run failed = first.front();
    failed.ID = "zz-failed";
    failed.State = core::RunState::kFailed;
    failed.StartedAt = failed.StartedAt.Add(1s);
    failed.FinishedAt = failed.StartedAt;
    ASSERT_TRUE((*s)->CreateRun(Context::Background(), failed));
    ASSERT_TRUE((*s)->Close());
  }
  Agent b(dir, {});
  ASSERT_TRUE(eventually(
      [&] {
        auto rs = runs(dir, "docs");
        return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.State == core::RunState::kSucceeded; }) >= 2;
      },
      70s))
      << b.Log();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(10s), 0) << b.Log();
}

TEST(AgentBackup, CrashDuringABackupIsClosedAndCaughtUpOnce) {
  testing::TempDir dir;
  bigTree(dir, 600);
  writeConfig(dir, "0 0 1 1 *");  // only the catch-up runs in this test
  std::string pass = "FERNHOLLOW_PASSPHRASE=crash test passphrase";
  {
    Agent a(dir, {pass});
    ASSERT_TRUE(eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kRunning); }, 60s)) << a.Log();
    a.Signal(SIGKILL);
    EXPECT_EQ(a.Wait(10s), -SIGKILL);
  }
  auto before = runs(dir, "docs");
  ASSERT_EQ(before.size(), 1u);
  std::string orphan = before[0].ID;
  ASSERT_FALSE(before[0].State.Terminal());

  Agent b(dir, {pass});
  ASSERT_TRUE(eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kSucceeded); }, 120s)) << b.Log();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(10s), 0) << b.Log();
  auto after = runs(dir, "docs");
  ASSERT_EQ(after.size(), 2u) << "exactly one catch-up run";
  for (const auto& r : after) {
    if (r.ID == orphan) {
      EXPECT_EQ(r.State, core::RunState::kFailed);
      EXPECT_EQ(r.ErrorClass, core::ErrorClass::kTransient);
      EXPECT_EQ(r.ErrorDetail, "the agent stopped before this run finished");
    } else {
      EXPECT_EQ(r.State, core::RunState::kSucceeded);
      EXPECT_EQ(r.Trigger, core::RunTrigger::kCatchup);
    }
  }
}

TEST(AgentBackup, TerminationDuringABackupStopsPromptlyWithTheRunEnded) {
  testing::TempDir dir;
  bigTree(dir, 600);
  writeConfig(dir, "0 0 1 1 *");
  Agent a(dir, {"FERNHOLLOW_PASSPHRASE=stop test passphrase"});
  ASSERT_TRUE(eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kRunning); }, 60s)) << a.Log();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(5s), 0) << "the agent must stop within 5 seconds\n" << a.Log();
  auto rs = runs(dir, "docs");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].State.Terminal()) << rs[0].State.str();
  EXPECT_FALSE(rs[0].FinishedAt.IsZero());
}

}  // namespace
}  // namespace fh
