#include "agent/agent.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "orchestrator/fakes.h"
#include "state/sqlite/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

namespace fakes = orchestrator::fakes;

// The fake backup session, plus maintenance and verification that count and answer as told.
class CountingSession final : public engine::Session {
 public:
  std::shared_ptr<fakes::Session> backups = std::make_shared<fakes::Session>();
  std::atomic<int> maintenances{0};
  std::atomic<int> verifies{0};
  engine::VerifyReport verifyAnswer{10, {}, true};

  engine::Streams Backup(const Context& ctx, const engine::BackupRequest& req) override {
    return backups->Backup(ctx, req);
  }
  fh::Result<> Maintenance(const Context&, const engine::MaintenanceRequest& req) override {
    EXPECT_TRUE(req.CompactIndexes && req.GarbageCollect);
    ++maintenances;
    return {};
  }
  fh::Result<engine::VerifyReport> Verify(const Context&, const engine::VerifyRequest&) override {
    ++verifies;
    return verifyAnswer;
  }
  fh::Result<engine::PruneReport> ApplyRetention(const Context&, const core::RetentionPolicy&) override { return {}; }
  fh::Result<std::vector<core::DirEntry>> Browse(const Context&, const std::string&, const std::string&) override {
    return Error("unused");
  }
  fh::Result<> Close() override { return {}; }
  fh::Result<> DeleteSnapshots(const Context&, const std::vector<std::string>&) override { return {}; }
  fh::Result<std::vector<core::Snapshot>> ListSnapshots(const Context&, const engine::SourceFilter&) override {
    return std::vector<core::Snapshot>{};
  }
  engine::Streams Restore(const Context&, const engine::RestoreRequest&) override { return {}; }
  fh::Result<engine::SearchResult> Search(const Context&, const engine::SearchRequest&) override {
    return Error("unused");
  }
};

// Polls a condition that another thread makes true (a worker finishing, a timer firing);
// the limit only turns a hang into a failure.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

SourceConfig source(const std::string& id, const std::string& cron = "0 0 1 1 *") {
  return SourceConfig{id, "Name " + id, {"/data/" + id}, {}, {cron, false, 0}, {}};
}

class AgentTest : public ::testing::Test {
 protected:
  // A Friday afternoon on the local clock.
  testing::FakeClock clock{Time::FromCivil({2024, 5, 10, 16, 58, 0}, Zone::Local())};
  testing::TempDir dir;
  std::shared_ptr<state::StateStore> store;
  std::shared_ptr<CountingSession> session = std::make_shared<CountingSession>();
  std::shared_ptr<fakes::Notifier> notifier = std::make_shared<fakes::Notifier>();
  std::unique_ptr<Agent> agent;
  Context ctx = Context::Background().WithCancel();
  std::jthread runner;
  Result<> startResult;

  void SetUp() override {
    auto s = state::sqlite::Store::Open(PathToUtf8(dir / "state.db"));
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  void TearDown() override { stop(); }

  Config config(std::vector<SourceConfig> sources) {
    Config c;
    c.RepoBaseDir = PathToUtf8(dir / "base");
    c.StateDB = PathToUtf8(dir / "state.db");
    c.Sources = std::move(sources);
    return c;
  }

  // A successful run an hour ago, so the catch-up at start finds nothing overdue.
  void recentSuccess(const std::string& id) {
    core::Run r;
    r.ID = "seed-" + id;
    r.SourceID = id;
    r.State = core::RunState::kSucceeded;
    r.Trigger = core::RunTrigger::kSchedule;
    r.StartedAt = clock.Now().Add(-1h);
    r.FinishedAt = r.StartedAt;
    r.UpdatedAt = r.StartedAt;
    ASSERT_TRUE(store->CreateRun(Context::Background(), r));
  }

  void make(Config cfg) {
    orchestrator::Options opts;
    opts.Sleep = [](const Context&, Duration) {};  // retries without waiting
    opts.Clock = &clock;
    auto orch = orchestrator::New(
        orchestrator::Deps{session, std::make_shared<fakes::Provider>(), store, notifier, nullptr, {}, {}, "client-1"},
        opts);
    Deps deps{session, store, std::make_shared<scheduler::Cron>(clock), orch, notifier, {}};
    agent = std::make_unique<Agent>(std::move(cfg), deps, clock);
    agent->reachable = [](const std::string&) { return false; };
    agent->acPower = [] { return PowerState{true, true}; };
  }

  // Starts the agent and waits until its scheduler loop runs (the catch-up is done by then).
  void start() {
    runner = std::jthread([this] { startResult = agent->Start(ctx); });
    clock.AwaitWaiters(2);  // the retry timer thread and the scheduler loop
  }
  void stop() {
    ctx.Cancel();
    session->backups->Resume();
    if (runner.joinable()) runner.join();
    agent.reset();
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (auto& e : notifier->Events()) out.push_back(e.Title);
    return out;
  }
  bool notified(const std::string& title) {
    auto t = titles();
    return std::find(t.begin(), t.end(), title) != t.end();
  }
  core::Run latest(const std::string& id) {
    auto r = store->LatestRun(Context::Background(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : core::Run{};
  }
};

TEST_F(AgentTest, FullQueueAnswersBusyUntilAWorkerTakesTheNextJob) {
  std::vector<SourceConfig> file;
  for (int i = 0; i < 8; ++i) file.push_back(source("f" + std::to_string(i)));
  Config cfg = config(file);
  ASSERT_TRUE(saveConsoleSourcesFile({source("c1"), source("c2"), source("c3")}, cfg));
  for (auto& s : file) recentSuccess(s.ID);
  for (auto id : {"c1", "c2", "c3"}) recentSuccess(id);
  for (int i = 0; i < 2; ++i) session->backups->Script({{}, {}, true});  // both workers held
  for (int i = 0; i < 9; ++i) session->backups->Script(fakes::Session::Success("snap"));
  make(cfg);
  start();

  ASSERT_EQ(*agent->RunNow(ctx, "f0"), EnqueueOutcome::kQueued);
  ASSERT_EQ(*agent->RunNow(ctx, "f1"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(session->backups->AwaitHeld(2));
  for (auto id : {"f2", "f3", "f4", "f5", "f6", "f7", "c1", "c2"})
    ASSERT_EQ(*agent->RunNow(ctx, id), EnqueueOutcome::kQueued);
  auto busy = agent->RunNow(ctx, "c3");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(kBusy));
  EXPECT_EQ(busy.error().message(), "agent: all backup workers are busy and the queue is full");

  session->backups->Resume();
  ASSERT_TRUE(session->backups->AwaitCalls(3));  // a worker took f2 off the queue
  EXPECT_EQ(*agent->RunNow(ctx, "c3"), EnqueueOutcome::kQueued);
}

TEST_F(AgentTest, RunNowOfARunningSourceIsAlreadyQueuedThenAcceptedAfter) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  session->backups->Script({{}, fakes::Session::Success("s1").Result, true});
  session->backups->Script(fakes::Session::Success("s2"));
  make(cfg);
  start();
  ASSERT_EQ(*agent->RunNow(ctx, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(session->backups->AwaitHeld(1));
  EXPECT_EQ(*agent->RunNow(ctx, "a"), EnqueueOutcome::kAlreadyQueued);
  session->backups->Resume();
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "s1"; }));
  ASSERT_TRUE(eventually([&] { return agent->RunNow(ctx, "a").value_or("") == EnqueueOutcome::kQueued; }));
  ASSERT_TRUE(session->backups->AwaitCalls(2));
  EXPECT_EQ(session->backups->Requests().size(), 2u);

  auto missing = agent->RunNow(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "source \"nope\" not found");
}

TEST_F(AgentTest, QuietHoursDeferScheduledRunsFiveMinutesKeepingTheTrigger) {
  Config cfg = config({source("a"), source("b")});
  cfg.Reliability = core::Reliability{std::nullopt, core::ResourceWindows{false, {"09:00-17:00"}, false}, std::nullopt};
  recentSuccess("a");
  recentSuccess("b");
  session->backups->Script(fakes::Session::Success("manual"));
  session->backups->Script(fakes::Session::Success("later"));
  make(cfg);
  start();

  agent->fire(ctx, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(eventually([&] { return notified("Backup deferred"); }));
  EXPECT_EQ(notifier->Events()[0].Detail, "Name a: within quiet hours 09:00-17:00");
  EXPECT_EQ(notifier->Events()[0].Severity, notify::Severity::kInfo);

  ASSERT_EQ(*agent->RunNow(ctx, "b"), EnqueueOutcome::kQueued);  // manual runs ignore the windows
  ASSERT_TRUE(session->backups->AwaitCalls(1));
  EXPECT_EQ(session->backups->Requests()[0].SourceID, "b");

  clock.Advance(5min);  // 17:03: the retry fires outside quiet hours
  ASSERT_TRUE(session->backups->AwaitCalls(2));
  ASSERT_TRUE(
      eventually([&] { return latest("a").State == core::RunState::kSucceeded && latest("a").ID != "seed-a"; }));
  EXPECT_EQ(latest("a").Trigger, core::RunTrigger::kSchedule);
}

TEST_F(AgentTest, UnreachableServerDefersOtherSourcesWithoutStartingTheEngine) {
  Config cfg = config({source("a"), source("b")});
  cfg.Server = ServerRef{"https://127.0.0.1:9/dav", "", "", ""};
  recentSuccess("a");
  recentSuccess("b");
  for (int i = 0; i < 5; ++i) session->backups->Script(fakes::Session::Failure("dial tcp: refused", "unreachable"));
  make(cfg);
  start();

  ASSERT_EQ(*agent->RunNow(ctx, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return latest("a").State == core::RunState::kFailed; }));
  ASSERT_TRUE(eventually([&] { return agent->gate().Failures() == 1; }));
  size_t calls = session->backups->Requests().size();
  EXPECT_EQ(calls, 5u) << "the orchestrator's attempts";

  ASSERT_EQ(*agent->RunNow(ctx, "b"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return notified("Backup waiting for the server"); }));
  auto events = notifier->Events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.Title == "Backup waiting for the server"; });
  EXPECT_TRUE(it->Detail.starts_with("Name b: cannot reach the backup server at https://127.0.0.1:9/dav: "))
      << it->Detail;
  EXPECT_NE(it->Detail.find(" (next attempt 2024-05-10T"), std::string::npos) << it->Detail;
  EXPECT_EQ(session->backups->Requests().size(), calls) << "no engine process for a deferred run";
}

TEST_F(AgentTest, CatchUpQueuesOnlyOverdueSources) {
  struct Case {
    const char* name;
    std::optional<core::RunState> last;  // none: no run at all
    Civil lastFinished;
    Civil agentStarts;
    bool overdue;
  };
  const Case cases[] = {
      {"never ran", std::nullopt, {}, {2024, 5, 11, 1, 0}, true},
      {"last run failed", core::RunState(core::RunState::kFailed), {2024, 5, 10, 2, 0}, {2024, 5, 10, 2, 5}, true},
      {"left running by a crash",
       core::RunState(core::RunState::kRunning),
       {2024, 5, 10, 2, 0},
       {2024, 5, 10, 2, 5},
       true},
      {"next due time not reached",
       core::RunState(core::RunState::kSucceeded),
       {2024, 5, 10, 2, 0},
       {2024, 5, 11, 1, 0},
       false},
      {"next due time passed",
       core::RunState(core::RunState::kSucceeded),
       {2024, 5, 10, 2, 0},
       {2024, 5, 11, 2, 30},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    TearDown();
    notifier = std::make_shared<fakes::Notifier>();
    session = std::make_shared<CountingSession>();
    ctx = Context::Background().WithCancel();
    testing::TempDir caseDir;
    auto s = state::sqlite::Store::Open(PathToUtf8(caseDir / "state.db"));
    ASSERT_TRUE(s);
    store = std::move(*s);
    if (c.last) {
      core::Run r;
      r.ID = "old";
      r.SourceID = "a";
      r.State = *c.last;
      r.Trigger = core::RunTrigger::kSchedule;
      r.StartedAt = Time::FromCivil(c.lastFinished, Zone::Local());
      if (c.last->Terminal()) r.FinishedAt = r.StartedAt;
      ASSERT_TRUE(store->CreateRun(Context::Background(), r));
    }
    clock.Set(Time::FromCivil(c.agentStarts, Zone::Local()));
    session->backups->Script(fakes::Session::Success("s"));
    make(config({source("a", "0 2 * * *")}));
    start();
    EXPECT_EQ(notified("Catch-up backup queued"), c.overdue);
    if (c.overdue) {
      ASSERT_TRUE(session->backups->AwaitCalls(1));
      ASSERT_TRUE(eventually([&] { return latest("a").Trigger == core::RunTrigger::kCatchup; }));
    }
  }
}

TEST_F(AgentTest, MaintenanceRunsOnceADayAndVerifyFailuresAlert) {
  Config cfg = config({source("a")});
  cfg.Reliability = core::Reliability{std::nullopt, std::nullopt, core::VerifyPolicy{0.1, ""}};
  recentSuccess("a");
  session->verifyAnswer = engine::VerifyReport{40, {"k1", "k2", "k3"}, false};
  session->backups->Script(fakes::Session::Success("s1"));
  session->backups->Script(fakes::Session::Success("s2"));
  make(cfg);
  start();
  ASSERT_EQ(*agent->RunNow(ctx, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return session->verifies.load() == 1; }));
  clock.Advance(10min);
  ASSERT_TRUE(eventually([&] { return agent->RunNow(ctx, "a").value_or("") == EnqueueOutcome::kQueued; }));
  ASSERT_TRUE(eventually([&] { return session->verifies.load() == 2; }));
  EXPECT_EQ(session->maintenances.load(), 1);
  auto events = notifier->Events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.Title == "Repository verification FAILED"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->Detail, "post-backup verify: 3 corrupt object(s)");
  EXPECT_EQ(it->Severity, notify::Severity::kHigh);
}

TEST_F(AgentTest, ReconcileLetsTheConsoleWinKeepsTheCursorAndUnschedulesRemovedSources) {
  Config cfg = config({source("a", "0 9 * * *"), source("gone", "0 9 * * *")});
  SourceConfig console = source("a", "30 10 * * *");
  console.Name = "From the console";
  ASSERT_TRUE(saveConsoleSourcesFile({console}, cfg));
  core::Source stored = toSource(source("a"), clock.Now().Add(-48h));
  stored.LastUSN = 4242;
  ASSERT_TRUE(store->UpsertSource(Context::Background(), stored));
  auto sched = std::make_shared<scheduler::Cron>(clock);
  make(cfg);
  Deps deps = agent->deps();
  deps.Scheduler = sched;
  agent = std::make_unique<Agent>(cfg, deps, clock);

  ASSERT_TRUE(agent->reconcileNow(Context::Background()));
  auto a = store->GetSource(Context::Background(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "From the console");
  EXPECT_EQ(a->LastUSN, 4242);
  EXPECT_EQ(a->CreatedAt, stored.CreatedAt);
  EXPECT_EQ(sched->NextRun("a").at.civil().minute, 30);
  EXPECT_TRUE(sched->NextRun("gone").found);

  ASSERT_TRUE(agent->reconcile(Context::Background(), {console}));
  EXPECT_FALSE(sched->NextRun("gone").found);
  EXPECT_TRUE(store->GetSource(Context::Background(), "gone")) << "a removed source stays in the store";
}

TEST_F(AgentTest, ReportThatTimesOutRaisesOneNotice) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  session->backups->Script(fakes::Session::Success("s1"));
  make(cfg);
  Deps deps = agent->deps();
  deps.Control = [](const Context& c, const core::Source&, const core::Run&) -> Result<> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    c.Wait(cv, lock, [] { return false; });
    return Error("report run: context deadline exceeded");
  };
  agent = std::make_unique<Agent>(cfg, deps, clock);
  agent->reportTimeout = 20ms;
  agent->reachable = [](const std::string&) { return false; };
  start();
  ASSERT_EQ(*agent->RunNow(ctx, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return notified("control-plane report failed"); }));
  EXPECT_EQ(titles(), std::vector<std::string>{"control-plane report failed"});
}

}  // namespace
}  // namespace fh::agent
