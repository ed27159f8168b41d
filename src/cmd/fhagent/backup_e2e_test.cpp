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
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

// The agent with both output streams appended to one log, so a second start adds to the first's.
testing::ChildOptions agentIn(const testing::TempDir& dir, const std::vector<std::string>& env) {
  auto o = testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir.path(), dir / "stderr.txt", dir / "stderr.txt");
  o.append = true;
  o.env.insert(o.env.end(), env.begin(), env.end());
  return o;
}

// Runs of a source as the agent recorded them, read through a store of our own.
std::vector<core::Run> runs(const testing::TempDir& dir, const std::string& source) {
  auto s = state::sqlite::Store::Open((dir / "state" / "state.db").string());
  if (!s) return {};
  auto r = (*s)->ListRuns(Context::Background(), source, 0);
  (void)(*s)->Close();
  return r.value_or(std::vector<core::Run>{});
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
    testing::Child a(agentIn(dir, {"FERNHOLLOW_PASSPHRASE=correct horse battery staple"}));
    ASSERT_TRUE(testing::Eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kSucceeded); }, 70s))
        << a.Err();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(10s), 0) << a.Err();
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
  testing::Child b(agentIn(dir, {}));
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto rs = runs(dir, "docs");
        return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.State == core::RunState::kSucceeded; }) >= 2;
      },
      70s))
      << b.Err();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(10s), 0) << b.Err();
}

TEST(AgentBackup, CrashDuringABackupIsClosedAndCaughtUpOnce) {
  testing::TempDir dir;
  bigTree(dir, 600);
  writeConfig(dir, "0 0 1 1 *");  // only the catch-up runs in this test
  std::string pass = "FERNHOLLOW_PASSPHRASE=crash test passphrase";
  {
    testing::Child a(agentIn(dir, {pass}));
    ASSERT_TRUE(testing::Eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kRunning); }, 60s))
        << a.Err();
    a.Signal(SIGKILL);
    EXPECT_EQ(a.Wait(10s), -SIGKILL);
  }
  auto before = runs(dir, "docs");
  ASSERT_EQ(before.size(), 1u);
  std::string orphan = before[0].ID;
  ASSERT_FALSE(before[0].State.Terminal());

  testing::Child b(agentIn(dir, {pass}));
  ASSERT_TRUE(testing::Eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kSucceeded); }, 120s))
      << b.Err();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(10s), 0) << b.Err();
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
  testing::Child a(agentIn(dir, {"FERNHOLLOW_PASSPHRASE=stop test passphrase"}));
  ASSERT_TRUE(testing::Eventually([&] { return anyIn(runs(dir, "docs"), core::RunState::kRunning); }, 60s)) << a.Err();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(5s), 0) << "the agent must stop within 5 seconds\n" << a.Err();
  auto rs = runs(dir, "docs");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].State.Terminal()) << rs[0].State.str();
  EXPECT_FALSE(rs[0].FinishedAt.IsZero());
  EXPECT_EQ(rs[0].ErrorDetail, "the agent was stopped during this backup");
  EXPECT_NE(a.Err().find("Fernhollow: backup of source \"docs\" ended: the agent was stopped during this backup"),
            std::string::npos)
      << a.Err();
}

}  // namespace
}  // namespace fh
