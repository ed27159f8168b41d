// Pausing scheduled backups through the console of a running agent with real Kopia: the pause
// outlives a restart, holds back the catch-up, lets a manual backup through, and ends on resume
// (or by itself when it ran out while the agent was stopped).
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "state/sqlite/store.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;
namespace http = testing;

using testing::Eventually;

class PausedAgent : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::unique_ptr<testing::Child> agent_;
  int port_ = 0;
  std::string token_;
  int starts_ = 0;

  void SetUp() override { dir_.Write("files/docs/report.txt", "quarterly figures"); }
  void TearDown() override { stopAgent(); }

  // Writes the configuration (with the file source or without any) and starts the agent; its
  // output of this start goes to stdout-N.txt and stderr-N.txt.
  void startAgent(bool withSource) {
    std::string sources;
    if (withSource) {
      sources = R"("sources":[{"id":"docs","name":"Docs","paths":[")" + (dir_ / "files").string() +
                R"("],"schedule":{"cron":"0 0 1 1 *"}}],)";
    }
    dir_.Write("agent.json", R"({"repoBaseDir":")" + (dir_ / "repo").string() + R"(","stateDB":")" +
                                 (dir_ / "state" / "state.db").string() + R"(",)" + sources +
                                 R"("console":{"addr":"127.0.0.1:0"}})");
    ++starts_;
    std::string out = "stdout-" + std::to_string(starts_) + ".txt";
    std::string err = "stderr-" + std::to_string(starts_) + ".txt";
    auto o = testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir_.path(), dir_ / out, dir_ / err);
    o.env.push_back("FERNHOLLOW_PASSPHRASE=pause e2e passphrase");
    agent_ = std::make_unique<testing::Child>(o);
    std::optional<testing::Console> console;
    ASSERT_TRUE(Eventually([&] { return (console = testing::ConsoleIn(agent_->Out())).has_value(); }, 60s))
        << agent_->Err();
    port_ = console->port;
    token_ = console->token;
    // The console answers before the agent is connected: wait for the full console.
    ASSERT_TRUE(Eventually([&] { return call("GET", "/api/status").status == 200; }, 60s)) << log();
  }

  void stopAgent() {
    if (!agent_) return;
    EXPECT_EQ(agent_->Stop(120s), 0) << log();
    agent_.reset();
  }

  std::string log() { return ReadFile(dir_ / ("stderr-" + std::to_string(starts_) + ".txt")).value_or(""); }

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r{method, target, {{"X-Fernhollow-Token", token_}}, body};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return http::Send(port_, r);
  }
  json::Value get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::Parse(r.body).value_or(json::Value());
  }
  json::Value runs() { return get("/api/runs?source=docs")["runs"]; }
};

TEST_F(PausedAgent, PauseOutlivesARestartHoldsTheCatchUpAndEndsOnResume) {
  startAgent(false);
  EXPECT_FALSE(get("/api/status").contains("pausedUntil"));
  auto bad = call("POST", "/api/pause", R"({"hours":0})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "hours must be a whole number from 1 to 720\n");

  auto paused = call("POST", "/api/pause", R"({"hours":48})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  std::string until = json::Parse(paused.body).value_or(json::Value())["pausedUntil"];
  auto end = ParseRFC3339(until);
  ASSERT_TRUE(end) << until;
  Duration left = end->Sub(Time::FromSys(std::chrono::system_clock::now()));
  EXPECT_GT(left, 47h);
  EXPECT_LE(left, 48h);
  EXPECT_EQ(get("/api/status")["pausedUntil"], until);
  EXPECT_NE(log().find("Fernhollow: backups paused until "), std::string::npos) << log();

  // A restart keeps the pause; the new source's catch-up waits for it.
  stopAgent();
  startAgent(true);
  EXPECT_EQ(get("/api/status")["pausedUntil"], until);
  EXPECT_NE(log().find("Fernhollow: backups stay paused until "), std::string::npos) << log();
  ASSERT_TRUE(Eventually([&] { return log().find("Backup deferred") != std::string::npos; }, 60s)) << log();
  EXPECT_NE(log().find("Docs: backups are paused until "), std::string::npos) << log();
  EXPECT_EQ(runs().size(), 0u) << "the catch-up is held back";

  // "Back up now" still runs, and its answer says the agent is paused.
  auto run = call("POST", "/api/run", R"({"id":"docs"})");
  ASSERT_EQ(run.status, 200) << run.body;
  auto answer = json::Parse(run.body).value_or(json::Value());
  EXPECT_EQ(answer["outcome"], "queued");
  EXPECT_EQ(answer["pausedUntil"], until);
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = runs();
        return r.size() == 1 && r[0]["state"] == "SUCCEEDED";
      },
      120s))
      << runs().dump() << log();
  EXPECT_EQ(runs()[0]["trigger"], "manual");

  // Resuming runs the held-back catch-up once.
  auto resumed = call("DELETE", "/api/pause");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_FALSE(get("/api/status").contains("pausedUntil"));
  EXPECT_NE(log().find("Fernhollow: backups resumed"), std::string::npos) << log();
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = runs();
        return r.size() == 2 && r[0]["state"] == "SUCCEEDED";
      },
      120s))
      << runs().dump() << log();
  EXPECT_EQ(runs()[0]["trigger"], "catchup");

  stopAgent();
  startAgent(true);
  EXPECT_FALSE(get("/api/status").contains("pausedUntil")) << "a resumed pause does not come back";
}

TEST_F(PausedAgent, APauseThatEndedWhileStoppedIsClearedAtStart) {
  startAgent(false);
  ASSERT_EQ(call("POST", "/api/pause", R"({"hours":1})").status, 200);
  stopAgent();
  {
    // As if the hour went by while the agent was stopped.
    auto store = state::sqlite::Store::Open((dir_ / "state" / "state.db").string());
    ASSERT_TRUE(store) << store.error().message();
    std::string past = FormatRFC3339(Time::FromSys(std::chrono::system_clock::now()).Add(-5min));
    ASSERT_TRUE((*store)->PutSetting(Context::Background(), "pause.until", past));
    ASSERT_TRUE((*store)->Close());
  }
  startAgent(false);
  EXPECT_FALSE(get("/api/status").contains("pausedUntil"));
  // The line may follow the console's first answer.
  EXPECT_TRUE(
      Eventually([&] { return log().find("while the agent was stopped; backups resumed") != std::string::npos; }, 30s))
      << log();
}

}  // namespace
}  // namespace fh
