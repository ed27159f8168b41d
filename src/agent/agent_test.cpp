/*
 * Drives a whole agent inside the test process: the SQLite store, the cron scheduler and the
 * orchestrator do their own work, while the engine session, the notifier, the control plane and
 * the clock are fakes. A test seeds past runs, scripts what the engine will answer, builds the
 * agent with make() and lets start() run Agent::Start on its own thread. Jobs then enter by fire,
 * RunNow or the catch-up, and their effects are read back from the session's requests, the store's
 * latest run, the notices and the log. The fake clock stands still until a test moves it, so a
 * test first waits until the agent's loops are waiting on it. Tests without start() call single
 * agent methods or free functions directly.
 */
#include "agent/agent.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "agent/console.h"
#include "base/json.h"
#include "base/logger.h"
#include "control/testdata/peer.h"
#include "localapi/security.h"
#include "localapi/server.h"
#include "engine/fake/fake.h"
#include "orchestrator/fakes.h"
#include "state/sqlite/store.h"
#include "testing/capture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

namespace fakes = orchestrator::fakes;

// Polls a condition that another thread makes true (a worker finishing, a timer firing);
// the limit only turns a hang into a failure.
bool eventually(const std::function<bool()>& cond) {
  // The condition can be called many times, so it should have no side effects unless repeating
  // them is the point. Several tests poll RunNow this way: a refused request queues nothing, and
  // the polling stops at the first one that is accepted.
  return testing::Eventually(cond, std::chrono::seconds(30), std::chrono::milliseconds(0));
}

// The default schedule is midnight on 1 January. The fixture's clock starts in May and moves by
// hours or days, so such a source never falls due by itself and each of its runs comes from the
// test or from the catch-up. The name "Name <id>" is what notices and reports are later compared
// with.
SourceConfig source(const std::string& id, const std::string& cron = "0 0 1 1 *") {
  return SourceConfig{id, "Name " + id, {"/data/" + id}, {}, {cron, false, 0}, {}};
}

using LogLines = testing::CaptureWriter;

using CapturedLog = testing::CapturedStdLog;

// A control plane that answers as told and records what it was sent.
class FakeControl final : public ControlPlane {
 public:
  // The report is stored before the hook runs, so one that then blocks or fails still counts as
  // sent. The hook is copied under the lock and called after it is released; a hook that waits
  // would otherwise hold mu and stop the test from reading `reports`.
  Result<> ReportRun(const Context& ctx, const control::RunSummary& s) override {
    std::function<Result<>(const Context&)> hook;
    {
      std::lock_guard lock(mu);
      reports.push_back(s);
      hook = reportHook;
    }
    return hook ? hook(ctx) : Result<>{};
  }
  // The call is counted before the hook, so a test can see that the agent has asked even while the
  // hook holds the answer back. The answer is read under a second lock after the hook returns, so
  // it carries whatever was set in the meantime. An error, when set, wins over the policy.
  Result<control::PolicyAnswer> GetPolicy(const Context& ctx) override {
    ++policyCalls;
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lock(mu);
      hook = policyHook;
    }
    if (hook) hook(ctx);
    std::lock_guard lock(mu);
    if (policyError) return *policyError;
    return policy;
  }
  // Counted before the error is looked at, so a failed question raises versionCalls too. The
  // refresh test relies on this to know that the failing round has taken place.
  Result<control::VersionResponse> Versions(const Context&, const std::string& own) override {
    std::lock_guard lock(mu);
    askedVersion = own;
    ++versionCalls;
    if (versionError) return *versionError;
    return versions;
  }

  // Replaces the whole answer and marks the policy as found. An empty source list is therefore
  // still a policy, which takes the file's sources out of force; that differs from the default
  // answer, where no policy is found. Without `rel` the policy has no reliability block. A
  // policyError already set stays and still wins.
  void SetPolicy(std::vector<control::PolicySource> sources, std::optional<core::Reliability> rel = std::nullopt) {
    std::lock_guard lock(mu);
    policy = control::PolicyAnswer{std::move(sources), std::move(rel), true};
  }

  // Guards the members below except policyCalls, which is atomic. The agent's threads call in
  // while the test changes the answers, so the lock is needed once the agent has started; before
  // that a test may set them directly.
  std::mutex mu;
  control::PolicyAnswer policy;  // Found false: the server has no policy for this machine
  std::optional<Error> policyError;
  std::function<void(const Context&)> policyHook;  // runs before each policy answer
  control::VersionResponse versions;
  std::optional<Error> versionError;
  std::string askedVersion;
  int versionCalls = 0;
  std::vector<control::RunSummary> reports;
  std::function<Result<>(const Context&)> reportHook;
  std::atomic<int> policyCalls{0};
};

// The name "Policy <id>" differs from the "Name <id>" of source(), so a test can tell from the
// stored name alone whether the policy's or the file's definition won for an id.
control::PolicySource policySource(const std::string& id, std::vector<std::string> paths = {}) {
  if (paths.empty()) paths = {"/policy/" + id};
  return control::PolicySource{id, "Policy " + id, std::move(paths), {}, {"0 0 1 1 *", false, 0}, {}};
}

// The store, session, notifier and clock live as long as the fixture, while the agent and its
// scheduler are built anew by each make(). A second agent therefore sees the runs of the first,
// and the counts of engine calls and notices go on from where they were. The clock is declared
// first and so destroyed last, because the agent keeps a reference to it.
class AgentTest : public ::testing::Test {
 protected:
  // A Friday afternoon on the local clock.
  testing::FakeClock clock_{Time::FromCivil({2024, 5, 10, 16, 58, 0}, Zone::Local())};
  // Declared ahead of store_, so it is destroyed after it: the directory must outlast the store
  // whose database file lies in it.
  testing::TempDir dir_;
  std::shared_ptr<state::StateStore> store_;
  std::shared_ptr<engine::fake::Session> session_ = std::make_shared<engine::fake::Session>();
  std::shared_ptr<fakes::Notifier> notifier_ = std::make_shared<fakes::Notifier>();
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<scheduler::Cron> cron_;
  std::shared_ptr<ControlPlane> control_;  // given to the next make()
  // Cancelling is final, so a test that starts another agent after stop() needs a fresh context
  // here first. With the cancelled one, the new Start would end at once.
  Context ctx_ = Context::Background().WithCancel();
  std::jthread runner_;
  Result<> startResult_;

  // A fatal failure here makes the test framework skip the test body but still call TearDown.
  // stop() copes with that, since it accepts a fixture without an agent or a running thread.
  void SetUp() override {
    auto s = state::sqlite::Store::Open(PathToUtf8(dir_ / "state.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override { stop(); }

  Config config(std::vector<SourceConfig> sources) {
    Config c;
    c.RepoBaseDir = PathToUtf8(dir_ / "base");
    c.StateDB = PathToUtf8(dir_ / "state.db");
    c.Sources = std::move(sources);
    return c;
  }

  // A successful run an hour ago, so the catch-up at start finds nothing overdue.
  void recentSuccess(const std::string& id) {
    // The fixed prefix lets a test tell this seeded run from a new one: a source seeded here has a
    // succeeded run from the start, so its state alone proves nothing. The times are taken from
    // the clock at the moment of the call, so "an hour ago" holds only until the test moves the
    // clock.
    core::Run r;
    r.ID = "seed-" + id;
    r.SourceID = id;
    r.State = core::RunState::kSucceeded;
    r.Trigger = core::RunTrigger::kSchedule;
    r.StartedAt = clock_.Now().Add(-1h);
    r.FinishedAt = r.StartedAt;
    r.UpdatedAt = r.StartedAt;
    ASSERT_TRUE(store_->CreateRun(Context::Background(), r));
  }

  // Builds the agent and everything under it without starting anything, so probes and intervals
  // can still be replaced before start(). The orchestrator, the scheduler and the agent all get
  // clock_; the agent's one-shot jobs run on the scheduler, and with two clocks they would fire at
  // the wrong times.
  void make(Config cfg) {
    orchestrator::Options opts;
    opts.Sleep = [](const Context&, Duration) {};  // retries without waiting
    opts.Clock = &clock_;
    auto orch = orchestrator::New(
        orchestrator::Deps{
            session_, std::make_shared<fakes::Provider>(), store_, notifier_, nullptr, {}, {}, "client-1"},
        opts);
    // A new scheduler for each agent, so nothing registered by an earlier one is carried over. It
    // stays reachable through cron_ for tests that ask for a source's next run.
    cron_ = std::make_shared<scheduler::Cron>(clock_);
    // One fake session fills the three engine ports, so its counters see verification, maintenance
    // and restores as well as the backups that go through the orchestrator.
    Deps deps{session_, session_, session_, store_, cron_, orch, notifier_, control_};
    agent_ = std::make_unique<Agent>(std::move(cfg), deps, clock_);
    // Both probes give fixed answers, so the network and power supply of the machine running the
    // tests cannot sway a result. They belong to this Agent object: a test that builds another one
    // from deps() gets the default probes and must set again those it depends on.
    agent_->reachable = [](const std::string&) { return false; };
    agent_->acPower = [] { return PowerState{true, true}; };
  }

  // Starts the agent and waits until its scheduler loop runs (the catch-up is done by then).
  void start() {
    // Scripts, seeded runs and replaced probes must be in place before this, since the catch-up
    // may hand jobs to the workers before it returns. Moving the clock before the loop waits on it
    // could let a due time pass before the loop has planned for it.
    runner_ = std::jthread([this] { startResult_ = agent_->Start(ctx_); });
    clock_.AwaitWaiters(1);  // the scheduler loop
  }
  // Starts an agent whose control plane serves the policy sources `ids` (each backed up an hour
  // ago), refreshed every hour without spread; `tune` adjusts the agent before it starts. Returns
  // the control plane once the scheduler and refresh loops wait on the clock.
  std::shared_ptr<FakeControl> startWithPolicy(const std::vector<std::string>& ids, Config cfg,
                                               const std::function<void()>& tune = {}) {
    // The spread is zero so that rounds fall on whole hours after the start; `tune` runs last and
    // can override that. Two waiters are awaited because the refresh loop counts its period from
    // its own start: if a test advanced an hour before the loop was waiting, the first round would
    // come later than the test expects.
    auto fake = std::make_shared<FakeControl>();
    std::vector<control::PolicySource> sources;
    for (const auto& id : ids) {
      sources.push_back(policySource(id));
      recentSuccess(id);
    }
    fake->SetPolicy(sources);
    control_ = fake;
    make(std::move(cfg));
    agent_->policyRefresh = 1h;
    agent_->refreshSpread = 0;
    if (tune) tune();
    start();
    clock_.AwaitWaiters(2);
    return fake;
  }
  // The order matters. Cancelling makes Start wind down, Resume lets go of scripted engine steps
  // that are still held, since Start waits for its workers, and only after the join may the agent
  // be destroyed, because Start runs on it. A second call finds no joinable thread and no agent
  // and does no harm, so a test may stop the agent itself before TearDown does.
  void stop() {
    ctx_.Cancel();
    session_->Resume();
    if (runner_.joinable()) runner_.join();
    agent_.reset();
  }
  // Stops the agent and starts a new one on the same state database, as a restart does.
  void restart(Config cfg) {
    // The old agent is gone before the new one is built, so two agents never work on the same
    // database at once. Only what was written to the store reaches the second agent; the clock
    // keeps its time.
    stop();
    ctx_ = Context::Background().WithCancel();
    make(std::move(cfg));
    start();
  }
  size_t count(const std::string& title) {
    // titles() returns a new vector at each call, so the iterators must come from one copy. Two
    // separate calls would give the ends of two different vectors.
    auto t = titles();
    return static_cast<size_t>(std::count(t.begin(), t.end(), title));
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (auto& e : notifier_->Events()) out.push_back(e.Title);
    return out;
  }
  bool notified(const std::string& title) {
    auto t = titles();
    return std::find(t.begin(), t.end(), title) != t.end();
  }
  // Sorted, so that expected lists can be compared whole whatever order the snapshot has. For
  // example "console-1" comes before "file-1".
  std::vector<std::string> currentIDs() {
    std::vector<std::string> ids;
    for (const SourceConfig& s : agent_->currentSnapshot()) ids.push_back(s.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // A source without any run records a test failure, even when this is called from a polled
  // condition that later comes true. Sources are therefore seeded before they are polled through
  // it; a test that starts from an empty history asks the store's LatestRun itself. The empty Run
  // it returns only keeps the caller from dereferencing nothing.
  core::Run latest(const std::string& id) {
    auto r = store_->LatestRun(Context::Background(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : core::Run{};
  }
};

TEST_F(AgentTest, CatchUpOfThirtySourcesThatNeverRanRunsEveryOne) {
  // More console sources than the configuration file has: the queue must hold a job for each.
  std::vector<SourceConfig> file, console;
  for (int i = 0; i < 5; ++i) file.push_back(source("f" + std::to_string(i)));
  for (int i = 0; i < 25; ++i) console.push_back(source("c" + std::to_string(i)));
  Config cfg = config(file);
  ASSERT_TRUE(saveConsoleSourcesFile(console, cfg));
  // Two of the thirty scripted steps hold, one for each worker, so no further job can leave the
  // queue and the other 28 have to fit in it together. Room counted from the file's five sources
  // alone would not be enough.
  for (int i = 0; i < 2; ++i) session_->Script({{}, engine::fake::Session::Success("held").Result, true});
  for (int i = 0; i < 28; ++i) session_->Script(engine::fake::Session::Success("snap"));
  make(cfg);
  start();  // both workers are held by their first job while the other 28 wait in the queue

  ASSERT_TRUE(session_->AwaitHeld(2));
  // The workers take their first jobs while the catch-up is still queueing the rest.
  EXPECT_TRUE(eventually([&] {
    auto t = titles();
    return std::count(t.begin(), t.end(), "Catch-up backup queued") == 30;
  }));
  // c24 is the last console source, so its job sits far back among the waiting ones. The answer
  // shows that a source already in flight is recognised as such: a plain lack of room would have
  // given kBusy.
  auto manual = agent_->RunNow(ctx_, "c24");
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_EQ(*manual, EnqueueOutcome::kAlreadyQueued) << "queued by the catch-up, not refused for room";

  session_->Resume();
  ASSERT_TRUE(session_->AwaitCalls(30));
  std::vector<SourceConfig> all = file;
  all.insert(all.end(), console.begin(), console.end());
  for (const auto& s : all) {
    SCOPED_TRACE(s.ID);
    // Asks the store directly instead of using latest(), because these sources were not seeded and
    // may have no run yet, which latest() would record as a failure.
    ASSERT_TRUE(eventually([&] {
      auto r = store_->LatestRun(Context::Background(), s.ID);
      return r && *r && (*r)->State == core::RunState::kSucceeded;
    }));
    EXPECT_EQ(latest(s.ID).Trigger, core::RunTrigger::kCatchup);
  }
  // Thirty sources and exactly thirty requests: the manual request for c24, answered as already
  // queued, did not add a second run.
  EXPECT_EQ(session_->Requests().size(), 30u);
}

// Stopping the agent, for a shutdown or a reopen, cancels a running restore and waits for it
// before Start returns, so no restore outlives the store and the session that close next; the
// stopped agent takes no new restore, and a reopened one on the same store restores again.
TEST_F(AgentTest, StoppingEndsRunningRestoresBeforeStartReturns) {
  const localapi::RestoreRequest req{"k1", "/restore/here", {}, "skip"};
  // Each restore holds until its context ends, then fails as the engine reports a restore it
  // stopped.
  session_->AnswerRestores([](const Context& rctx, const engine::RestoreRequest&) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only the end of the restore's context ends this wait. That
    // makes the restore hang until it is cancelled, whether by the agent stopping or by the job's
    // own Cancel.
    rctx.Wait(cv, lock, [] { return false; });
    engine::Outcome r;
    r.Err = rctx.Err().error().wrap("kopia restore");
    r.ErrClass = core::ErrorClass(core::ErrorClass::kTransient);
    return r;
  });
  auto restoresStarted = [&](size_t n) { return eventually([&] { return session_->RestoreRequests().size() >= n; }); };
  make(config({source("a")}));
  recentSuccess("a");
  start();
  auto job = agent_->restores().Start(req);
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_TRUE(restoresStarted(1));
  // Cancels and joins by hand rather than through stop(), which would also destroy the agent. The
  // agent has to stay so that its restore jobs can be asked about after Start has returned. The
  // job's state is then read without polling: had Start returned early, the job could still show
  // as running.
  ctx_.Cancel();
  runner_.join();
  auto ended = agent_->restores().Get(job->Life.ID);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Life.State, jobs::State::kCancelled) << "ended before Start returned";
  auto late = agent_->restores().Start(req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(localapi::kRestoresClosed));

  restart(config({source("a")}));
  EXPECT_EQ(currentIDs(), (std::vector<std::string>{"a"})) << "the reopened agent reads the same store";
  auto again = agent_->restores().Start(req);
  ASSERT_TRUE(again) << again.error().message();
  // The session outlives the first agent and its list includes the first restore, so the second
  // one brings the count to two.
  ASSERT_TRUE(restoresStarted(2));
  EXPECT_TRUE(agent_->restores().Cancel(again->Life.ID));
  EXPECT_TRUE(
      eventually([&] { return agent_->restores().Get(again->Life.ID)->Life.State == jobs::State::kCancelled; }));
}

TEST_F(AgentTest, RunNowOfARunningSourceIsAlreadyQueuedThenAcceptedAfter) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  // The first step holds, which keeps the source's job running while the second request is made.
  // The request is turned away because the source is in flight, although its job has already left
  // the queue.
  session_->Script({{}, engine::fake::Session::Success("s1").Result, true});
  session_->Script(engine::fake::Session::Success("s2"));
  make(cfg);
  start();
  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(session_->AwaitHeld(1));
  EXPECT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kAlreadyQueued);
  session_->Resume();
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "s1"; }));
  // The run can be read from the store a moment before its job lets go of the source, so a single
  // request here could still be told "already-queued". Polling repeats it until one is taken, and
  // exactly one is, as the total of two engine requests confirms.
  ASSERT_TRUE(eventually([&] { return agent_->RunNow(ctx_, "a").value_or("") == EnqueueOutcome::kQueued; }));
  ASSERT_TRUE(session_->AwaitCalls(2));
  EXPECT_EQ(session_->Requests().size(), 2u);

  auto missing = agent_->RunNow(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "source \"nope\" not found");
  EXPECT_TRUE(missing.error().is(kNotFoundError));
}

// The real store, except that reading the source `failing` fails while `failures` is above zero.
class FlakyStore final : public state::StateStore {
 public:
  // Wraps the store to make a single read fail on demand; the other methods pass straight through,
  // so runs, settings and sources behave as usual. `failing` is not guarded and has to be settled
  // before the agent's threads run, while `failures` may change at any time.
  explicit FlakyStore(std::shared_ptr<state::StateStore> inner) : inner_(std::move(inner)) {}
  std::atomic<int> failures{0};
  std::string failing = "a";

  Result<> Close() override { return inner_->Close(); }
  Result<> CreateRun(const Context& ctx, core::Run run) override { return inner_->CreateRun(ctx, std::move(run)); }
  Result<> DeleteSource(const Context& ctx, std::string_view id) override { return inner_->DeleteSource(ctx, id); }
  Result<core::Run> GetRun(const Context& ctx, std::string_view id) override { return inner_->GetRun(ctx, id); }
  Result<core::Source> GetSource(const Context& ctx, std::string_view id) override {
    // The id is compared first, so reads of other sources do not use up a failure. fetch_sub
    // returns the value before the subtraction: with failures at 1 the first read sees 1 and
    // fails, the next sees 0 and goes through. The counter keeps falling below zero after that, so
    // a test arms it by assigning a value, not by adding to it.
    if (id == failing && failures.fetch_sub(1) > 0) return Error("database is locked");
    return inner_->GetSource(ctx, id);
  }
  Result<std::optional<core::Run>> LatestRun(const Context& ctx, std::string_view sourceID) override {
    return inner_->LatestRun(ctx, sourceID);
  }
  Result<std::vector<core::Run>> ListRuns(const Context& ctx, std::string_view sourceID, int limit) override {
    return inner_->ListRuns(ctx, sourceID, limit);
  }
  Result<std::vector<core::Source>> ListSources(const Context& ctx) override { return inner_->ListSources(ctx); }
  Result<> UpdateRun(const Context& ctx, core::Run run) override { return inner_->UpdateRun(ctx, std::move(run)); }
  Result<> UpsertSource(const Context& ctx, core::Source src) override {
    return inner_->UpsertSource(ctx, std::move(src));
  }
  Result<std::optional<std::string>> GetSetting(const Context& ctx, std::string_view key) override {
    return inner_->GetSetting(ctx, key);
  }
  Result<> PutSetting(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_->PutSetting(ctx, key, value);
  }

 private:
  std::shared_ptr<state::StateStore> inner_;
};

TEST_F(AgentTest, AJobIsDroppedOnlyForAMissingSourceAndRetriedAfterAStoreError) {
  auto flaky = std::make_shared<FlakyStore>(store_);
  // Put in place before make(), which hands store_ to the orchestrator and to the agent, so both
  // read through the wrapper.
  store_ = flaky;
  recentSuccess("a");
  session_->Script(engine::fake::Session::Success("after the retry"));
  make(config({source("a")}));
  auto log = std::make_shared<testing::CaptureWriter>();
  auto saved = StdLogger().Output();
  int flags = StdLogger().Flags();
  StdLogger().SetOutput(log);
  // Without the logger's prefix the expected line can be compared as plain text. The small struct
  // below puts the output and flags back in its destructor, since a failing ASSERT leaves the test
  // early.
  StdLogger().SetFlags(0);
  struct Restore {
    std::shared_ptr<Writer> out;
    int flags;
    ~Restore() {
      StdLogger().SetOutput(out);
      StdLogger().SetFlags(flags);
    }
  } restore{saved, flags};
  start();

  // A source removed since its job was queued: the job goes without a word and never comes back.
  agent_->fire(ctx_, "gone", core::RunTrigger::kSchedule);
  // A store that fails once: the job is kept and runs when the retry fires.
  flaky->failures = 1;
  // The failure was armed only after start(), because the first reconciliation may read the same
  // source and would use it up. The read now fails once, and the job is put off by deferInterval,
  // which is the 5m0s in the log line.
  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  const std::string postponed =
      "Fernhollow: schedule backup of \"a\" postponed by 5m0s: read source: database is locked\n";
  ASSERT_TRUE(eventually([&] { return log->Text().find(postponed) != std::string::npos; })) << log->Text();
  EXPECT_TRUE(session_->Requests().empty());

  // Five minutes on, the retry reads the source again. The counter is used up, the read succeeds
  // and the single scripted step is consumed, so one engine request in all shows that the
  // postponed job neither ran early nor ran twice.
  clock_.Advance(agent_->deferInterval);
  ASSERT_TRUE(session_->AwaitCalls(1));
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "after the retry"; }));
  EXPECT_EQ(session_->Requests().size(), 1u);
  EXPECT_EQ(session_->Requests()[0].SourceID, "a");
  EXPECT_EQ(log->Text().find("\"gone\""), std::string::npos) << log->Text();
}

TEST_F(AgentTest, QuietHoursDeferScheduledRunsFiveMinutesKeepingTheTrigger) {
  Config cfg = config({source("a"), source("b")});
  // The quiet hours end at 17:00 and the fixture's clock starts at 16:58, so a run fired now is
  // inside them, while a retry five minutes later, at 17:03, is outside.
  cfg.Reliability = core::Reliability{std::nullopt, core::ResourceWindows{false, {"09:00-17:00"}, false}, std::nullopt};
  recentSuccess("a");
  recentSuccess("b");
  // Steps are used in the order the engine is called, not per source. The deferred run of "a"
  // makes no call, so the manual run of "b" takes the first step and the retry of "a" takes the
  // second.
  session_->Script(engine::fake::Session::Success("manual"));
  session_->Script(engine::fake::Session::Success("later"));
  make(cfg);
  start();

  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(eventually([&] { return notified("Backup deferred"); }));
  EXPECT_EQ(notifier_->Events()[0].Detail, "Name a: within quiet hours 09:00-17:00");
  EXPECT_EQ(notifier_->Events()[0].Severity, notify::Severity::kInfo);

  ASSERT_EQ(*agent_->RunNow(ctx_, "b"), EnqueueOutcome::kQueued);  // manual runs ignore the windows
  ASSERT_TRUE(session_->AwaitCalls(1));
  EXPECT_EQ(session_->Requests()[0].SourceID, "b");

  clock_.Advance(5min);  // 17:03: the retry fires outside quiet hours
  ASSERT_TRUE(session_->AwaitCalls(2));
  // The seeded run of "a" has already succeeded, so the state alone would be true before the retry
  // did anything. The ID shows that a new run is meant.
  ASSERT_TRUE(
      eventually([&] { return latest("a").State == core::RunState::kSucceeded && latest("a").ID != "seed-a"; }));
  EXPECT_EQ(latest("a").Trigger, core::RunTrigger::kSchedule);
}

TEST_F(AgentTest, UnreachableServerDefersOtherSourcesWithoutStartingTheEngine) {
  Config cfg = config({source("a"), source("b")});
  cfg.Server = ServerRef{"https://127.0.0.1:9/dav", "", "", ""};
  recentSuccess("a");
  recentSuccess("b");
  // One run uses all five steps, because the orchestrator tries a failing server again before it
  // gives up. Its waits between attempts are stubbed out in make(), so this takes no time on the
  // fake clock.
  for (int i = 0; i < 5; ++i) session_->Script(engine::fake::Session::Failure("dial tcp: refused", "unreachable"));
  make(cfg);
  start();

  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return latest("a").State == core::RunState::kFailed; }));
  // The run is stored as failed before the gate necessarily knows of it. Queuing "b" at that
  // moment could let it through, so the test waits for the gate to count the failure first. One
  // run counts as one failure there, not as five.
  ASSERT_TRUE(eventually([&] { return agent_->gate().Failures() == 1; }));
  size_t calls = session_->Requests().size();
  EXPECT_EQ(calls, 5u) << "the orchestrator's attempts";

  // This run is asked for by hand and is held back all the same. The server gate applies to manual
  // runs too, unlike the quiet hours, the metered-network rule and a pause.
  ASSERT_EQ(*agent_->RunNow(ctx_, "b"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return notified("Backup waiting for the server"); }));
  auto events = notifier_->Events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.Title == "Backup waiting for the server"; });
  EXPECT_TRUE(it->Detail.starts_with("Name b: cannot reach the backup server at https://127.0.0.1:9/dav: "))
      << it->Detail;
  EXPECT_NE(it->Detail.find(" (next attempt 2024-05-10T"), std::string::npos) << it->Detail;
  EXPECT_EQ(session_->Requests().size(), calls) << "no engine process for a deferred run";
}

TEST_F(AgentTest, AServerTheEngineAlreadyNamedIsNamedOnceInTheNotice) {
  // The bridge saw the failure: the engine's error says which server could not be reached.
  Config cfg = config({source("a"), source("b")});
  cfg.Server = ServerRef{"https://127.0.0.1:9/dav", "", "", ""};
  recentSuccess("a");
  recentSuccess("b");
  engine::fake::Session::Step bridged;
  bridged.Result.Err = Error("dial tcp 127.0.0.1:9: connection refused")
                           .wrap(engine::kUnreachable, "cannot reach the backup server at 127.0.0.1:9");
  bridged.Result.ErrClass = core::ErrorClass(core::ErrorClass::kUnreachable);
  for (int i = 0; i < 5; ++i) session_->Script(bridged);
  make(cfg);
  start();

  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return agent_->gate().Failures() == 1; }));
  ASSERT_EQ(*agent_->RunNow(ctx_, "b"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return notified("Backup waiting for the server"); }));
  auto events = notifier_->Events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.Title == "Backup waiting for the server"; });
  EXPECT_TRUE(it->Detail.starts_with(
      "Name b: cannot reach the backup server at 127.0.0.1:9: dial tcp 127.0.0.1:9: connection refused (next attempt "))
      << it->Detail;
}

TEST_F(AgentTest, CatchUpQueuesOnlyOverdueSources) {
  struct Case {
    const char* name;
    std::optional<core::RunState> last;  // none: no run at all
    Civil lastFinished;
    Civil agentStarts;
    bool overdue;
  };
  // The schedule is 02:00 each day. After a success at 02:00 on the 10th the next due time is
  // 02:00 on the 11th: an agent starting at 01:00 that day finds nothing to catch up, one starting
  // at 02:30 does. A source that never ran, failed last time or was left running is caught up
  // without regard to the next due time, here five minutes after the last run.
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
    // Comes before the members are replaced, because stop() resumes the session that session_
    // holds at that moment: it has to be the one the previous case's agent is working with.
    stop();
    TearDown();
    notifier_ = std::make_shared<fakes::Notifier>();
    session_ = std::make_shared<engine::fake::Session>();
    ctx_ = Context::Background().WithCancel();
    testing::TempDir caseDir;
    auto s = state::sqlite::Store::Open(PathToUtf8(caseDir / "state.db"));
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    if (c.last) {
      core::Run r;
      r.ID = "old";
      r.SourceID = "a";
      r.State = *c.last;
      r.Trigger = core::RunTrigger::kSchedule;
      r.StartedAt = Time::FromCivil(c.lastFinished, Zone::Local());
      // A run left in the running state has no end, so its finish time stays unset, as a process
      // that died in the middle would leave it.
      if (c.last->Terminal()) r.FinishedAt = r.StartedAt;
      ASSERT_TRUE(store_->CreateRun(Context::Background(), r));
    }
    clock_.Set(Time::FromCivil(c.agentStarts, Zone::Local()));
    session_->Script(engine::fake::Session::Success("s"));
    make(config({source("a", "0 2 * * *")}));
    start();
    // Read once, without polling: the catch-up is over before the scheduler loop that start()
    // waits for begins. That is what makes the negative cases meaningful, since a missing notice
    // cannot be proved by waiting for one.
    EXPECT_EQ(notified("Catch-up backup queued"), c.overdue);
    if (c.overdue) {
      ASSERT_TRUE(session_->AwaitCalls(1));
      ASSERT_TRUE(eventually([&] { return latest("a").Trigger == core::RunTrigger::kCatchup; }));
    }
  }
}

TEST_F(AgentTest, MaintenanceRunsOnceADayAndVerifyFailuresAlert) {
  Config cfg = config({source("a")});
  // With the first figure above zero a verification follows a successful backup, so the two runs
  // below lead to two verifications. Maintenance has its own limit, maintenanceInterval, which is
  // 24 hours unless a test changes it.
  cfg.Reliability = core::Reliability{std::nullopt, std::nullopt, core::VerifyPolicy{0.1, ""}};
  recentSuccess("a");
  session_->AnswerVerify(engine::VerifyReport{40, {"k1", "k2", "k3"}, false});
  session_->Script(engine::fake::Session::Success("s1"));
  session_->Script(engine::fake::Session::Success("s2"));
  make(cfg);
  start();
  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return session_->VerifyCalls() == 1; }));
  clock_.Advance(10min);
  // Polled because the job of the first run may not have let go of its source yet. The second run
  // comes ten minutes later, well inside the day, and must bring another verification but no
  // further maintenance.
  ASSERT_TRUE(eventually([&] { return agent_->RunNow(ctx_, "a").value_or("") == EnqueueOutcome::kQueued; }));
  ASSERT_TRUE(eventually([&] { return session_->VerifyCalls() == 2; }));
  auto maintenances = session_->MaintenanceRequests();
  ASSERT_EQ(maintenances.size(), 1u);
  EXPECT_TRUE(maintenances[0].CompactIndexes && maintenances[0].GarbageCollect) << "the full cycle";
  auto events = notifier_->Events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.Title == "Repository verification FAILED"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->Detail, "post-backup verify: 3 corrupt object(s)");
  EXPECT_EQ(it->Severity, notify::Severity::kHigh);

  // The time is kept in the state database: a restart within the day does not repeat it.
  auto kept = store_->GetSetting(ctx_, "maintenance.last");
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->ends_with(" full")) << **kept;
  stop();
  ctx_ = Context::Background().WithCancel();
  session_->Script(engine::fake::Session::Success("s3"));
  make(cfg);
  start();
  clock_.Advance(10min);
  ASSERT_TRUE(eventually([&] { return agent_->RunNow(ctx_, "a").value_or("") == EnqueueOutcome::kQueued; }));
  ASSERT_TRUE(eventually([&] { return session_->VerifyCalls() == 3; }));
  // The session is shared with the first agent, so a total still at one means that the second
  // agent did none, although it too had a successful backup. It can know the earlier time only
  // from the store.
  EXPECT_EQ(session_->MaintenanceRequests().size(), 1u);
}

TEST_F(AgentTest, FullVerificationRunsAtEachTimeOfItsScheduleAndAlertsOnCorruption) {
  Config cfg = config({source("a")});
  cfg.Reliability = core::Reliability{std::nullopt, std::nullopt, core::VerifyPolicy{0, "0 3 * * *"}};
  recentSuccess("a");
  session_->AnswerVerify(engine::VerifyReport{40, {"k1"}, false});
  make(cfg);
  start();

  // From 16:58 on the 10th, the first 03:00 of the schedule is that of the 11th. No backup is
  // involved: the verification is a one-shot job on the scheduler that a worker then carries out.
  clock_.Set(Time::FromCivil({2024, 5, 11, 3, 0}, Zone::Local()));
  ASSERT_TRUE(eventually([&] { return session_->VerifyCalls() == 1; }));
  EXPECT_EQ(session_->VerifyRequests().back().Sample, 1.0) << "a full verification reads everything back";
  ASSERT_TRUE(eventually([&] { return notified("Repository verification FAILED"); }));
  auto events = notifier_->Events();
  auto it =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.Title == "Repository verification FAILED"; });
  EXPECT_EQ(it->Detail, "scheduled full verify: 1 corrupt object(s)");
  EXPECT_EQ(it->Severity, notify::Severity::kHigh);
  // The job that starts a verification plans the next one before it hands its own to the workers.
  // Once the first verification has been counted, the next time is already on the scheduler and
  // the clock may jump straight to it.
  clock_.Set(Time::FromCivil({2024, 5, 12, 3, 0}, Zone::Local()));
  EXPECT_TRUE(eventually([&] { return session_->VerifyCalls() == 2; })) << "planned again for the next night";
}

TEST_F(AgentTest, PolicyThatChangesTheVerificationScheduleTakesEffectAtTheNextRefresh) {
  Config cfg = config({});
  cfg.Reliability = core::Reliability{std::nullopt, std::nullopt, core::VerifyPolicy{0, "0 3 * * *"}};
  auto fake = startWithPolicy({"p1"}, cfg);

  core::Reliability evening;
  evening.Verify = core::VerifyPolicy{0, "0 18 * * *"};
  fake->SetPolicy({policySource("p1")}, evening);
  clock_.Advance(1h);  // 17:58: the refresh takes the policy's schedule
  ASSERT_TRUE(eventually([&] {
    auto v = agent_->currentReliability().Verify;
    return v && v->FullVerifyCron == "0 18 * * *";
  }));
  // The new block can be read before the verification has been planned anew from it. Waiting until
  // both loops are back on the clock makes sure of the plan; otherwise the two-minute step to
  // 18:00 could come too early and be missed.
  clock_.AwaitWaiters(2);  // the refresh round is over
  EXPECT_EQ(session_->VerifyCalls(), 0);
  clock_.Advance(2min);  // 18:00, long before the file's 03:00
  EXPECT_TRUE(eventually([&] { return session_->VerifyCalls() == 1; }));
}

// The scheduler, recording which one-shot jobs are planned and have neither run nor been
// cancelled.
class PlanRecorder final : public scheduler::Scheduler {
 public:
  // Stands between the agent and the scheduler and keeps its own set of planned ids. Calls are
  // passed on after mu is released, so a trigger that plans or cancels another job can come back
  // into this class without a deadlock.
  explicit PlanRecorder(std::shared_ptr<scheduler::Scheduler> inner) : inner_(std::move(inner)) {}
  Result<> Add(const scheduler::Job& job) override { return inner_->Add(job); }
  scheduler::NextTime NextRun(std::string_view id) const override { return inner_->NextRun(id); }
  Result<> Remove(std::string_view id) override { return inner_->Remove(id); }
  // The id is noted before the job is handed on, so a job that is due at once finds its id there
  // to remove. Noted afterwards, it could stay in the set although the job had already run.
  void Once(const std::string& id, Time at, scheduler::Trigger trigger) override {
    {
      std::lock_guard lock(mu);
      pending_.insert(id);
    }
    // The id is removed before the trigger runs, because the trigger may plan the same id again,
    // as the full verification does for its next time. Removing it afterwards would wipe out that
    // new entry.
    inner_->Once(id, at, [this, id, trigger = std::move(trigger)](const Context& ctx) {
      {
        std::lock_guard lock(mu);
        pending_.erase(id);
      }
      trigger(ctx);
    });
  }
  void Cancel(std::string_view id) override {
    {
      std::lock_guard lock(mu);
      pending_.erase(std::string(id));
    }
    inner_->Cancel(id);
  }
  Result<> Start(const Context& ctx, scheduler::Fire fire) override { return inner_->Start(ctx, std::move(fire)); }

  std::set<std::string> Pending() {
    std::lock_guard lock(mu);
    return pending_;
  }

 private:
  std::shared_ptr<scheduler::Scheduler> inner_;
  std::mutex mu;
  std::set<std::string> pending_;
};

TEST_F(AgentTest, StoppedAgentLeavesNoOneShotJobOnTheScheduler) {
  Config cfg = config({source("a")});
  cfg.Reliability = core::Reliability{std::nullopt, core::ResourceWindows{false, {"09:00-17:00"}, false},
                                      core::VerifyPolicy{0, "0 3 * * *"}};
  recentSuccess("a");
  make(cfg);
  Deps deps = agent_->deps();
  auto recorder = std::make_shared<PlanRecorder>(cron_);
  deps.Scheduler = recorder;
  // Takes the place of an agent that was built but never started, only to bring the recorder in as
  // its scheduler. The recorder still wraps cron_, so the jobs fire as usual.
  agent_ = std::make_unique<Agent>(cfg, deps, clock_);
  start();
  auto planned = [&](std::string_view prefix) {
    for (const std::string& id : recorder->Pending()) {
      if (id.starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(planned("agent.full-verify"));
  ASSERT_TRUE(agent_->Pause(ctx_, 2h));
  EXPECT_TRUE(planned("agent.pause-end"));
  ASSERT_TRUE(agent_->Resume(ctx_));
  EXPECT_FALSE(planned("agent.pause-end")) << "the pause's end goes with the pause";
  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);  // quiet hours: deferred, a retry planned
  ASSERT_TRUE(eventually([&] { return planned("agent.retry."); }));
  // Resuming has removed the pause's end from the plan. A new pause puts it back, so that stop()
  // meets it together with the retry, the verification and the overdue check.
  ASSERT_TRUE(agent_->Pause(ctx_, 3h));

  stop();
  EXPECT_EQ(recorder->Pending(), std::set<std::string>{})
      << "the retry, the pause's end, the verification and the overdue check end with the agent";
}

TEST_F(AgentTest, ReconcileLetsTheConsoleWinKeepsTheCursorAndUnschedulesRemovedSources) {
  Config cfg = config({source("a", "0 9 * * *"), source("gone", "0 9 * * *")});
  // Same id as the file's source but another time and name, so the stored name and the registered
  // minute each show which definition was taken.
  SourceConfig console = source("a", "30 10 * * *");
  console.Name = "From the console";
  ASSERT_TRUE(saveConsoleSourcesFile({console}, cfg));
  // This stands for a source known from earlier runs. Reconciling rewrites its definition but has
  // to carry over the creation time and LastUSN, which neither the file nor the console holds;
  // losing them would reset the source's history.
  core::Source stored = toSource(source("a"), clock_.Now().Add(-48h));
  stored.LastUSN = 4242;
  ASSERT_TRUE(store_->UpsertSource(Context::Background(), stored));
  auto sched = std::make_shared<scheduler::Cron>(clock_);
  make(cfg);
  Deps deps = agent_->deps();
  deps.Scheduler = sched;
  agent_ = std::make_unique<Agent>(cfg, deps, clock_);

  ASSERT_TRUE(agent_->reconcileNow(Context::Background()));
  auto a = store_->GetSource(Context::Background(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "From the console");
  EXPECT_EQ(a->LastUSN, 4242);
  EXPECT_EQ(a->CreatedAt, stored.CreatedAt);
  // Minute 30 belongs to the console's "30 10 * * *". The file's "0 9 * * *" would give minute 0.
  // The agent was not started, so registering a source does not depend on the scheduler's loop
  // running.
  EXPECT_EQ(sched->NextRun("a").at.civil().minute, 30);
  EXPECT_TRUE(sched->NextRun("gone").found);

  // Passes the list of sources directly instead of gathering it, which stands for a later look
  // that no longer finds "gone". What is missing from the list loses its schedule.
  ASSERT_TRUE(agent_->reconcile(Context::Background(), {console}));
  EXPECT_FALSE(sched->NextRun("gone").found);
  EXPECT_TRUE(store_->GetSource(Context::Background(), "gone")) << "a removed source stays in the store";
}

TEST_F(AgentTest, SourcesComeFromThePolicyElseTheFileWithTheConsolesAdded) {
  // A reconciliation fetches the policy twice, yet this line is expected once. The whole log is
  // compared, so a second copy would fail the case.
  const std::string twoPaths =
      "Fernhollow: policy source \"Policy p2\" lists 2 paths; only the first (/x) is backed up \xE2\x80\x94 define a "
      "separate source per path\n";
  // One such line is written for each failed fetch. A reconciliation asks once for the sources and
  // once for the reliability settings, which is why the failing case expects the text twice.
  const std::string fetchFailed =
      "Fernhollow: policy fetch failed, using local config: get policy: server returned 500 Internal Server Error: "
      "boom\n";
  enum class Plane { kNone, kNoPolicy, kFails, kPolicy };
  struct Case {
    const char* name;
    Plane plane;
    std::vector<control::PolicySource> policy;
    std::vector<SourceConfig> console;
    std::vector<std::string> want;
    std::string wantLog;  // the whole log
    std::string wantNameOfFirst;
  };
  SourceConfig fromConsole = source("p1");
  fromConsole.Name = "From the console";
  const Case kCases[] = {
      {"no control plane: the file's sources, silently", Plane::kNone, {}, {}, {"f1", "f2"}, "", "Name f1"},
      {"no policy for this machine: the file's sources, silently",
       Plane::kNoPolicy,
       {},
       {},
       {"f1", "f2"},
       "",
       "Name f1"},
      {"policy fetch fails: the file's sources, logged",
       Plane::kFails,
       {},
       {},
       {"f1", "f2"},
       fetchFailed + fetchFailed,
       "Name f1"},
      {"a policy replaces the file's sources", Plane::kPolicy, {policySource("p1")}, {}, {"p1"}, "", "Policy p1"},
      {"empty policy plus two console sources: exactly those",
       Plane::kPolicy,
       {},
       {source("c1"), source("c2")},
       {"c1", "c2"},
       "",
       "Name c1"},
      {"policy source with two paths: logged and still scheduled",
       Plane::kPolicy,
       {policySource("p2", {"/x", "/y"})},
       {},
       {"p2"},
       twoPaths,
       "Policy p2"},
      {"a console source wins over the policy's with the same id",
       Plane::kPolicy,
       {policySource("p1")},
       {fromConsole},
       {"p1"},
       "",
       "From the console"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = config({source("f1"), source("f2")});
    // A base directory for each case, so that console sources saved for one case are not read in
    // the next. The database is shared, so the name checked at the end also shows that this case
    // wrote its source again: "p1" is first "Policy p1" and later "From the console".
    cfg.RepoBaseDir = PathToUtf8(dir_ / ("base" + std::to_string(++n)));
    if (!c.console.empty()) {
      ASSERT_TRUE(saveConsoleSourcesFile(c.console, cfg));
    }
    auto fake = std::make_shared<FakeControl>();
    if (c.plane == Plane::kFails)
      fake->policyError = Error("get policy: server returned 500 Internal Server Error: boom");
    if (c.plane == Plane::kPolicy) fake->SetPolicy(c.policy);
    control_ = c.plane == Plane::kNone ? nullptr : fake;
    make(cfg);
    CapturedLog log;
    ASSERT_TRUE(agent_->reconcileNow(Context::Background()));
    EXPECT_EQ(currentIDs(), c.want);
    // Goes through the ids of all the cases, not just the wanted ones. Each case has a new
    // scheduler from make(), so an unwanted id found here was registered by this very
    // reconciliation.
    for (std::string id : {"f1", "f2", "p1", "p2", "c1", "c2"}) {
      bool wanted = std::find(c.want.begin(), c.want.end(), id) != c.want.end();
      EXPECT_EQ(cron_->NextRun(id).found, wanted) << id;
    }
    auto first = store_->GetSource(Context::Background(), c.want.front());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Name, c.wantNameOfFirst);
    EXPECT_EQ(log.Text(), c.wantLog);
    agent_.reset();
  }
}

TEST_F(AgentTest, ReliabilityComesFromThePolicyElseTheFile) {
  core::Reliability fileBlock;
  fileBlock.Throttle = core::Throttle{10, 1, ""};
  fileBlock.Windows = core::ResourceWindows{true, {}, false};
  fileBlock.OverdueAfter = "3h";
  // Has a throttle and a verification but no windows and no overdue limit. The file's windows must
  // then disappear, since the block replaces the three settings together, while the overdue limit
  // falls back to the file's 3h by itself. Merging field by field would wrongly keep the windows.
  core::Reliability policyBlock;
  policyBlock.Throttle = core::Throttle{3, 2, ""};
  policyBlock.Verify = core::VerifyPolicy{0.5, ""};
  core::Reliability policyWithOverdue = policyBlock;
  policyWithOverdue.OverdueAfter = "6h";
  struct Case {
    const char* name;
    bool withControl;
    bool found;
    bool fails;
    std::optional<core::Reliability> fromPolicy;
    int wantMbps;
    bool wantWindows;
    bool wantVerify;
    std::string wantOverdue;
  };
  const Case kCases[] = {
      {"no control plane", false, false, false, std::nullopt, 10, true, false, "3h"},
      {"no policy", true, false, false, std::nullopt, 10, true, false, "3h"},
      {"policy fetch fails", true, false, true, std::nullopt, 10, true, false, "3h"},
      {"policy without a reliability block", true, true, false, std::nullopt, 10, true, false, "3h"},
      {"policy with a reliability block: its three settings, absent ones too", true, true, false, policyBlock, 3, false,
       true, "3h"},
      {"policy with its own overdue limit", true, true, false, policyWithOverdue, 3, false, true, "6h"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = config({source("f1")});
    cfg.Reliability = fileBlock;
    auto fake = std::make_shared<FakeControl>();
    if (c.found) fake->SetPolicy({policySource("p1")}, c.fromPolicy);
    if (c.fails) fake->policyError = Error("get policy: connection refused");
    control_ = c.withControl ? fake : nullptr;
    make(cfg);
    // Takes in the log line of the case whose fetch fails, so it does not end up in the test's
    // output.
    CapturedLog quiet;
    ASSERT_TRUE(agent_->reconcileNow(Context::Background()));
    core::Reliability got = agent_->currentReliability();
    ASSERT_TRUE(got.Throttle);
    EXPECT_EQ(got.Throttle->MaxMbps, c.wantMbps);
    EXPECT_EQ(got.Windows.has_value(), c.wantWindows);
    EXPECT_EQ(got.Verify.has_value(), c.wantVerify);
    EXPECT_EQ(got.OverdueAfter, c.wantOverdue);
    agent_.reset();
  }
}

TEST_F(AgentTest, PolicyChangeTakesEffectAtTheNextRefreshAndRemovedSourcesKeepTheirRuns) {
  auto fake = startWithPolicy({"p1", "p2"}, config({source("f1")}), [&] { agent_->ownVersion = "2.0.0"; });
  EXPECT_EQ(currentIDs(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(agent_->updateNotice()) << "the server reported no versions";
  {
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(fake->versionCalls, 1) << "versions are asked for at start";
    EXPECT_EQ(fake->askedVersion, "2.0.0");
  }

  // Only the server's answer changes here. The agent goes on with what it last fetched until its
  // next round, one hour after the start: 59 minutes show no change, the 60th brings it.
  fake->SetPolicy({policySource("p1")});
  {
    std::lock_guard lock(fake->mu);
    fake->versions = control::VersionResponse{"2.1.0", "2.2.0"};
  }
  clock_.Advance(59min);
  // Other jobs, such as the overdue checks, fall due within the 59 minutes. Once both loops wait
  // again whatever they had to do is done, so finding p2 still scheduled is a result and not just
  // an early look.
  clock_.AwaitWaiters(2);
  EXPECT_TRUE(cron_->NextRun("p2").found) << "nothing changes before the refresh";
  clock_.Advance(1min);
  ASSERT_TRUE(eventually([&] { return !cron_->NextRun("p2").found; }));
  EXPECT_EQ(currentIDs(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(store_->GetSource(Context::Background(), "p2")) << "a removed source stays in the store";
  auto runs = store_->ListRuns(Context::Background(), "p2", 0);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 1u) << "with its runs";
  // Polled separately, because a round asks for the versions after it has reconciled: p2 can be
  // gone while the notice is still missing.
  ASSERT_TRUE(eventually([&] { return agent_->updateNotice().has_value(); }));
  EXPECT_NE(agent_->updateNotice()->Message.find("running Fernhollow 2.1.0"), std::string::npos);

  // A failed version query keeps the last answer.
  {
    std::lock_guard lock(fake->mu);
    fake->versionError = Error("version: connection refused");
  }
  clock_.Advance(1h);
  // The third question is the failing one: the first came at the start, the second with the round
  // that brought 2.1.0. The count is raised before the error is returned.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fake->mu);
    return fake->versionCalls == 3;
  }));
  EXPECT_TRUE(agent_->updateNotice());
}

TEST_F(AgentTest, RefreshPeriodIsTheSettingOrFiveMinutes) {
  Config cfg = config({});
  make(cfg);
  EXPECT_EQ(agent_->policyRefresh, 5min);
  // The period comes from the configuration when it is set there, and make() reads it into a new
  // agent. The first half of the test shows the default that holds without it.
  cfg.PolicyRefresh = "45s";
  ASSERT_TRUE(validate(cfg));
  make(cfg);
  EXPECT_EQ(agent_->policyRefresh, 45s);
}

TEST_F(AgentTest, FailedRefreshIsLoggedKeepsTheSourcesAndTheNextOneRecovers) {
  auto fake = startWithPolicy({"p1"}, config({}));
  CapturedLog log;
  control::PolicySource broken = policySource("p9");
  // Minutes run from 0 to 59, so this expression cannot be scheduled. The fetch itself succeeds
  // and the failure comes only when the source is registered, which is the step that must not
  // leave half of the change behind.
  broken.Schedule.Cron = "61 * * * *";
  fake->SetPolicy({broken});
  clock_.Advance(1h);
  ASSERT_TRUE(eventually([&] { return log.Text().find("reconcile failed") != std::string::npos; }));
  EXPECT_TRUE(log.Text().starts_with("Fernhollow: reconcile failed: schedule source \"p9\": ")) << log.Text();
  EXPECT_EQ(currentIDs(), std::vector<std::string>{"p1"}) << "a failed reconciliation changes nothing";
  EXPECT_TRUE(cron_->NextRun("p1").found);

  fake->SetPolicy({policySource("p2")});
  // The failed round did not end the loop or change its rhythm, so the next one comes an hour
  // later, swaps p1 for p2 and needs no restart.
  clock_.Advance(1h);
  ASSERT_TRUE(eventually([&] { return !cron_->NextRun("p1").found; }));
  EXPECT_EQ(currentIDs(), std::vector<std::string>{"p2"});
}

TEST_F(AgentTest, EachRefreshWaitsThePeriodPlusARandomPartOfIt) {
  auto fake = startWithPolicy({"p1"}, config({}), [&] {
    agent_->refreshSpread = 0.1;
    agent_->random = [] { return 0.5; };  // half of 10 %: 3 minutes on top of each hour
  });
  // One look at the policy asks twice, for the sources and for the reliability settings, so the
  // counts in this test rise by two with each round.
  ASSERT_EQ(fake->policyCalls.load(), 2);
  clock_.Advance(1h);
  clock_.AwaitWaiters(2);
  EXPECT_EQ(fake->policyCalls.load(), 2) << "not before the spread has passed";
  clock_.Advance(3min);
  ASSERT_TRUE(eventually([&] { return fake->policyCalls.load() == 4; }));
  clock_.AwaitWaiters(2);
  // The first round took place 1h03m after the start, and the second is due one period and three
  // minutes after that, at 2h06m. This step reaches 2h05m, where nothing may have happened yet.
  clock_.Advance(1h + 2min);
  clock_.AwaitWaiters(2);
  EXPECT_EQ(fake->policyCalls.load(), 4);
  clock_.Advance(1min);  // 2h06m after the start
  EXPECT_TRUE(eventually([&] { return fake->policyCalls.load() == 6; }));
}

TEST_F(AgentTest, AnOverrunRefreshLeavesOnePendingRound) {
  auto fake = startWithPolicy({"p1"}, config({}));
  ASSERT_EQ(fake->policyCalls.load(), 2) << "the first reconciliation asks twice";

  std::mutex gateMu;
  std::condition_variable_any gateCv;
  bool blocked = true;
  {
    std::lock_guard lock(fake->mu);
    // Holds each policy question until `blocked` is cleared; afterwards the hook lets them through
    // at once. The call is counted before the hook, so the third count shows that the first round
    // has begun and is waiting in here.
    fake->policyHook = [&](const Context&) {
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return !blocked; });
    };
  }
  clock_.Advance(1h);  // the first round starts and hangs in the server
  ASSERT_TRUE(eventually([&] { return fake->policyCalls.load() == 3; }));
  clock_.Advance(2h + 30min);  // the ticks of 2h and 3h fall due meanwhile
  {
    std::lock_guard lock(gateMu);
    blocked = false;
    gateCv.notify_all();
  }
  // At 3h30m the blocked round finishes its second question, the fourth in all. It was due at 1h,
  // so the latest round not after now is that of 3h; it runs at once and asks twice more, making
  // six. The round of 2h is dropped. The one after is due at 4h, which the 30 minutes below reach.
  ASSERT_TRUE(eventually([&] { return fake->policyCalls.load() >= 6; }));
  clock_.AwaitWaiters(2);  // every loop waits on the clock again
  EXPECT_EQ(fake->policyCalls.load(), 6) << "one pending round, the other missed tick dropped";
  clock_.Advance(30min);  // the tick of 4h
  EXPECT_TRUE(eventually([&] { return fake->policyCalls.load() == 8; }));
}

TEST_F(AgentTest, EveryRunIsReportedWithItsRecord) {
  auto fake = std::make_shared<FakeControl>();
  control_ = fake;
  recentSuccess("a");
  recentSuccess("b");
  auto withFigures = engine::fake::Session::Success("snap-a");
  withFigures.Result.BytesUploaded = 4096;
  withFigures.Result.FilesNew = 3;
  withFigures.Result.SkippedCount = 2;
  withFigures.Result.Skipped = {{"/src/a/locked.db", "in use"}, {"/src/a/secret", "permission denied"}};
  session_->Script(withFigures);
  // A permanent failure is not tried again, so one step is enough for the whole run. The
  // unreachable server in the earlier tests takes five.
  session_->Script(engine::fake::Session::Failure("kopia: disk quota", "permanent"));
  make(config({source("a"), source("b")}));
  start();
  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  // Waits for the first report before the second run is queued. With two workers the reports could
  // otherwise arrive in either order, and reports[0] would not surely be that of "a".
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fake->mu);
    return fake->reports.size() == 1;
  }));
  ASSERT_EQ(*agent_->RunNow(ctx_, "b"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fake->mu);
    return fake->reports.size() == 2;
  }));
  std::lock_guard lock(fake->mu);
  for (const auto& [id, rep] : {std::pair{"a", fake->reports[0]}, std::pair{"b", fake->reports[1]}}) {
    SCOPED_TRACE(id);
    core::Run run = latest(id);
    EXPECT_EQ(rep.RunID, run.ID);
    EXPECT_EQ(rep.SourceName, std::string("Name ") + id);
    EXPECT_EQ(rep.State, run.State);
    EXPECT_EQ(rep.SnapshotID, run.SnapshotID);
    EXPECT_EQ(rep.ErrorClass, run.ErrorClass);
    EXPECT_EQ(rep.StartedAt, run.StartedAt);
    EXPECT_EQ(rep.FinishedAt, run.FinishedAt);
    EXPECT_EQ(rep.BytesUploaded, run.BytesUploaded);
    EXPECT_EQ(rep.FilesNew, run.FilesNew);
    EXPECT_EQ(rep.FilesSkipped, run.FilesSkipped);
  }
  // The loop above only shows that report and stored run agree, which they would also do if both
  // had lost the figures. These fixed values show that the engine's figures really came through.
  EXPECT_EQ(fake->reports[0].State, core::RunState::kSucceeded);
  EXPECT_EQ(fake->reports[0].SnapshotID, "snap-a");
  EXPECT_EQ(fake->reports[0].BytesUploaded, 4096);
  EXPECT_EQ(fake->reports[0].FilesNew, 3);
  EXPECT_EQ(fake->reports[0].FilesSkipped, 2);
  EXPECT_EQ(fake->reports[1].State, core::RunState::kFailed);
  EXPECT_EQ(fake->reports[1].ErrorClass, core::ErrorClass::kPermanent);
}

// A control plane that fails in any of the ways a real one can never stops the backups of the
// file's and the console's sources.
TEST_F(AgentTest, FailingControlPlaneNeverStopsBackups) {
  // A second authority that the server under test knows nothing of. An identity it issues is
  // refused by the server, and its CA certificate makes the agent refuse the server; the two cases
  // below use one each.
  control::testdata::Peer stranger;
  using control::testdata::Peer;
  struct Case {
    const char* name;
    std::function<void(Peer&)> breakPeer;
    bool foreignIdentity;  // a certificate the server did not issue
    bool trustStranger;    // the agent trusts another CA than the server's
    std::string wantInLog;
  };
  // The expected text is complete where the server's answer decides it. Where the connection
  // itself fails, the wording comes from the transport, so only the agent's own beginning is
  // compared.
  const Case kCases[] = {
      {"server error",
       [](Peer& p) {
         for (auto [m, path] : {std::pair{"GET", "/api/policy"}, {"POST", "/api/version"}, {"POST", "/api/runs"}})
           p.Can(m, path, {500, "boom"});
       },
       false, false, "get policy: server returned 500 Internal Server Error: boom"},
      {"server never answers", [](Peer& p) { p.Stall(true); }, false, false, "get policy: "},
      {"server refuses this machine's certificate", [](Peer&) {}, true, false,
       "get policy: server returned 401 Unauthorized: client certificate required"},
      {"server's certificate not trusted", [](Peer&) {}, false, true, "get policy: "},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    const auto identity = (c.foreignIdentity ? stranger : peer).Identity("desk-1", "agent");
    c.breakPeer(peer);
    // The limit of 300 ms is what ends the requests to the server that never answers; start() has
    // to wait for the first policy questions to fail before the agent falls back to the file.
    auto client = control::NewClient(peer.BaseURL(), (c.trustStranger ? stranger : peer).CACertPEM(), identity.certPEM,
                                     identity.keyPEM);
    ASSERT_TRUE(client) << client.error().message();
    control_ = clientControl(std::make_shared<const control::Client>(client->WithRequestLimit(300ms)));
    // The number makes the ids differ from case to case. The cases share one database, so the
    // seeded runs and the latest runs of one case cannot be taken for those of another.
    Config cfg = config({source("file-" + std::to_string(++n))});
    cfg.RepoBaseDir = PathToUtf8(dir_ / ("base" + std::to_string(n)));
    SourceConfig fromConsole = source("console-" + std::to_string(n));
    ASSERT_TRUE(saveConsoleSourcesFile({fromConsole}, cfg));
    recentSuccess(cfg.Sources[0].ID);
    recentSuccess(fromConsole.ID);
    session_->Script(engine::fake::Session::Success("s-file"));
    session_->Script(engine::fake::Session::Success("s-console"));
    // A new notifier for each case, since the notices of an earlier case would otherwise satisfy
    // the checks for this one.
    notifier_ = std::make_shared<fakes::Notifier>();
    make(cfg);
    CapturedLog log;
    ctx_ = Context::Background().WithCancel();
    start();
    EXPECT_EQ(currentIDs(), (std::vector<std::string>{fromConsole.ID, cfg.Sources[0].ID}));
    for (const std::string& id : {cfg.Sources[0].ID, fromConsole.ID}) {
      ASSERT_EQ(*agent_->RunNow(ctx_, id), EnqueueOutcome::kQueued);
      // Waits for the run to end in any state, not for success. A failed backup is then reported
      // as such by the check below instead of showing up as a timeout.
      ASSERT_TRUE(eventually([&] {
        core::Run r = latest(id);
        return r.ID != "seed-" + id && r.State.Terminal();
      }));
      EXPECT_EQ(latest(id).State, core::RunState::kSucceeded) << id;
    }
    ASSERT_TRUE(eventually([&] { return notifier_->Events().size() >= 2; }));
    EXPECT_TRUE(notified("control-plane report failed"));
    EXPECT_NE(log.Text().find("Fernhollow: policy fetch failed, using local config: " + c.wantInLog), std::string::npos)
        << log.Text();
    stop();
  }
}

TEST(RefreshRounds, OnePendingRoundAtMostAfterAnOverrun) {
  const Time t0 = Time::FromUnix(1'700'000'000);
  struct Case {
    const char* name;
    Duration endedAfter;  // since the round's due time
    Duration extra;
    Duration want;  // next round since the round's due time
  };
  // The result is the latest round that is not after the end, or the first one when none has
  // passed. Ending 3h30m after the due time, the rounds of 1h and 2h are dropped and that of 3h is
  // taken at once. With 6 minutes extra and an end at 2h30m, 2h06m has passed and 3h06m has not,
  // so it is 2h06m. A result in the past means "run now".
  const Case kCases[] = {
      {"on time", 2s, 0s, 1h},
      {"on time with a random part", 2s, 6min, 1h + 6min},
      {"overran one period: the missed round at once", 90min, 0s, 1h},
      {"overran three periods: one missed round, the others dropped", 3h + 30min, 0s, 3h},
      {"ended on a round's due time: that one at once", 2h, 0s, 2h},
      {"overran with a random part", 2h + 30min, 6min, 2h + 6min},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextRefreshRound(t0, t0.Add(c.endedAfter), 1h, c.extra), t0.Add(c.want));
  }
}

TEST(UpdateNotice, NamesTheServersVersionFirstThenTheLatest) {
  const std::string installServers =
      "The backup server is running Fernhollow 2.1.0 and this machine is on 2.0.0. Install Fernhollow 2.1.0 on this "
      "machine too; whoever looks after the server has the installer.";
  const std::string upgrade =
      "Fernhollow 2.2.0 is available; this machine is on 2.0.0. Upgrade the backup server first, then this machine.";
  struct Case {
    const char* name;
    std::string server, latest;
    std::optional<localapi::UpdateNotice> want;
  };
  // This machine is on 2.0.0 in each case. A newer server decides the notice even when something
  // newer still exists, because the machine should match its server first. "2.0" counts as equal
  // to 2.0.0. Versions with a leading letter or a suffix such as "-rc1" are not compared, and like
  // unknown ones they lead to no notice.
  const Case kCases[] = {
      {"server newer, latest newer still: the server's, no link", "2.1.0", "2.2.0",
       localapi::UpdateNotice{installServers, ""}},
      {"only the latest newer: with the download page", "2.0.0", "2.2.0",
       localapi::UpdateNotice{upgrade, std::string(kDownloadPage)}},
      {"server unknown, latest newer", "", "2.2.0", localapi::UpdateNotice{upgrade, std::string(kDownloadPage)}},
      {"same versions", "2.0.0", "2.0", std::nullopt},
      {"older versions", "1.9.9", "1.10", std::nullopt},
      {"unreadable versions", "v2.1.0", "2.2.0-rc1", std::nullopt},
      {"nothing known", "", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = updateNoticeFor(c.server, c.latest, "2.0.0");
    // Stops the test when one side has a notice and the other has none, because the comparisons
    // below dereference both.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Message, c.want->Message);
      EXPECT_EQ(got->URL, c.want->URL);
    }
  }
}

TEST_F(AgentTest, SourceFallingBehindItsScheduleAlertsOnceAndShowsOverdue) {
  CapturedLog log;
  // The agent is never started here, so its own periodic check does not run and each change of
  // state comes from a checkOverdue call in the test.
  make(config({source("a", "0 * * * *"), source("b", "0 * * * *")}));  // hourly: overdue after two hours
  ASSERT_TRUE(agent_->reconcileNow(ctx_));
  recentSuccess("a");  // an hour ago
  recentSuccess("b");
  auto overdueNotices = [&] {
    auto t = titles();
    return std::count(t.begin(), t.end(), "Backup overdue: Name a");
  };
  auto overdueLines = [&] {
    std::istringstream in(log.Text());
    int n = 0;
    // The comparison gives 0 or 1, so this counts the lines that contain the text. Counting lines
    // rather than looking for one match is what reveals a repeated message.
    for (std::string line; std::getline(in, line);) n += line.find("\"Name a\" is overdue") != std::string::npos;
    return n;
  };
  // What the console's /api/status answers for each source, through its real handler.
  auto shownOverdue = [&] {
    // The handler wants a shared_ptr, but agent_ stays the owner. The empty deleter keeps the
    // agent from being destroyed when the server goes at the end of this function.
    localapi::Ports ports = fullConsoleDeps(std::shared_ptr<Agent>(agent_.get(), [](Agent*) {}));
    ports.token = std::string(64, 'a');
    ports.clock = &clock_;
    auto server = localapi::Server::New(std::move(ports));
    localapi::Request req;
    req.method = "GET";
    req.path = "/api/status";
    // The request carries the same token that the ports were given and a loopback host, so it
    // passes the handler's checks and reaches the status answer.
    req.headers = {{"Host", "127.0.0.1:8080"}, {std::string(localapi::kTokenHeader), std::string(64, 'a')}};
    localapi::Response resp;
    (*server->Handler())(Context::Background(), req, resp);
    EXPECT_EQ(resp.status, 200) << resp.body;
    std::map<std::string, json::Value> out;
    auto v = json::Parse(resp.body).value_or(json::Value());
    if (v.contains("sources") && v["sources"].is_array()) {
      for (const auto& src : v["sources"]) out[src.value("id", "")] = src.value("overdue", json::Value());
    }
    return out;
  };
  const json::Value yes(true), no(false);

  agent_->checkOverdue(ctx_);
  EXPECT_FALSE(agent_->isOverdue("a"));
  EXPECT_EQ(shownOverdue(), (std::map<std::string, json::Value>{{"a", no}, {"b", no}}));
  clock_.Advance(61min);  // 2h01m since the success
  // A run of `source` that succeeded now.
  auto succeededNow = [&](std::string id, std::string source, core::RunTrigger trigger) {
    core::Run r;
    r.ID = std::move(id);
    r.SourceID = std::move(source);
    r.State = core::RunState::kSucceeded;
    r.Trigger = trigger;
    r.StartedAt = r.FinishedAt = r.UpdatedAt = clock_.Now();
    return store_->CreateRun(Context::Background(), r);
  };
  // From here the two sources differ: a's last success is 2h01m old, over the limit of two hours,
  // while b's is from this moment. Only "a" may be shown as overdue.
  ASSERT_TRUE(succeededNow("b-on-time", "b", core::RunTrigger::kSchedule));  // b backed up on time
  agent_->checkOverdue(ctx_);
  EXPECT_TRUE(agent_->isOverdue("a"));
  EXPECT_EQ(shownOverdue(), (std::map<std::string, json::Value>{{"a", yes}, {"b", no}}));
  // Five hours and one minute after its success, "a" is checked twice more and stays overdue
  // without a new alert. By now b's success is three hours old, so "b" falls behind as well; the
  // counts above look for "Name a" so that its alert does not disturb them.
  clock_.Advance(3h);
  agent_->checkOverdue(ctx_);
  agent_->checkOverdue(ctx_);
  EXPECT_EQ(overdueNotices(), 1) << "one alert when it became overdue, not one per check";
  EXPECT_EQ(overdueLines(), 1) << "one log line when it became overdue, not one per check\n" << log.Text();

  recentSuccess("a2");  // another source's success changes nothing
  agent_->checkOverdue(ctx_);
  EXPECT_TRUE(agent_->isOverdue("a"));

  ASSERT_TRUE(succeededNow("caught-up", "a", core::RunTrigger::kManual));
  agent_->checkOverdue(ctx_);
  EXPECT_FALSE(agent_->isOverdue("a"));
  EXPECT_EQ(shownOverdue()["a"], no) << "a good run ends the overdue state";
  // Two hours and one minute after the catching-up run the limit is passed again. The good run had
  // cleared the mark, and that is why this counts as newly overdue and raises a second alert.
  clock_.Advance(2h + 1min);
  agent_->checkOverdue(ctx_);
  EXPECT_TRUE(agent_->isOverdue("a"));
  EXPECT_EQ(shownOverdue()["a"], yes);
  EXPECT_EQ(overdueNotices(), 2) << "falling behind again is a new alert";
  EXPECT_EQ(overdueLines(), 2) << log.Text();
}

TEST_F(AgentTest, PauseHoldsScheduledRunsUntilItsEndThenRunsEachSourceOnce) {
  Config cfg = config({source("a"), source("b")});
  recentSuccess("a");
  recentSuccess("b");
  session_->Script(engine::fake::Session::Success("manual"));
  // Used by "a" once the pause is over: the run held back makes no engine call during the pause,
  // so the manual run of "b" takes the step before this one.
  session_->Script(engine::fake::Session::Success("after-pause"));
  make(cfg);
  start();

  auto until = agent_->Pause(ctx_, 2h);
  ASSERT_TRUE(until) << until.error().message();
  EXPECT_EQ(*until, clock_.Now().Add(2h));
  EXPECT_EQ(agent_->PausedUntil(), *until);

  // Three ticks of the schedule fall in the pause: one notice, one run at its end.
  for (int i = 0; i < 3; ++i) agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(eventually([&] { return notified("Backup deferred"); }));
  EXPECT_EQ(notifier_->Events()[0].Detail, "Name a: backups are paused until " + FormatRFC3339(until->Local()));

  ASSERT_EQ(*agent_->RunNow(ctx_, "b"), EnqueueOutcome::kQueued);  // a manual backup runs anyway
  ASSERT_TRUE(session_->AwaitCalls(1));
  EXPECT_EQ(session_->Requests()[0].SourceID, "b");
  ASSERT_TRUE(eventually([&] { return latest("b").SnapshotID == "manual"; }));
  EXPECT_EQ(count("Backup deferred"), 1u) << "later ticks join the run already waiting";
  EXPECT_EQ(session_->Requests().size(), 1u) << "nothing scheduled ran during the pause";

  // Moves the clock exactly to the pause's end, where the one-shot job on the scheduler clears the
  // pause and queues what was held back. The three ticks have become one run, marked as a catch-up
  // and no longer as a scheduled one.
  clock_.Advance(2h);
  ASSERT_TRUE(session_->AwaitCalls(2));
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "after-pause"; }));
  EXPECT_EQ(latest("a").Trigger, core::RunTrigger::kCatchup);
  EXPECT_FALSE(agent_->PausedUntil());
  auto saved = store_->GetSetting(Context::Background(), "pause.until");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "") << "the ended pause is no longer kept";
  EXPECT_EQ(session_->Requests().size(), 2u);
}

TEST_F(AgentTest, ResumeRunsTheHeldBackSourcesAtOnce) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  session_->Script(engine::fake::Session::Success("resumed"));
  make(cfg);
  start();
  ASSERT_TRUE(agent_->Resume(ctx_)) << "resuming without a pause does nothing";

  ASSERT_TRUE(agent_->Pause(ctx_, 5h));
  // The length counts from now and does not add to the first pause: the end is 8 hours away, not
  // 13.
  ASSERT_TRUE(agent_->Pause(ctx_, 8h)) << "a second pause replaces the first";
  EXPECT_EQ(agent_->PausedUntil(), clock_.Now().Add(8h));
  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(eventually([&] { return notified("Backup deferred"); }));
  EXPECT_EQ(session_->Requests().size(), 0u);

  ASSERT_TRUE(agent_->Resume(ctx_));
  EXPECT_FALSE(agent_->PausedUntil());
  // The clock has not moved since the pause began, so this run was queued by Resume itself and not
  // by the job planned for the pause's end.
  ASSERT_TRUE(session_->AwaitCalls(1));
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "resumed"; }));
  EXPECT_EQ(latest("a").Trigger, core::RunTrigger::kCatchup);
}

// The pause ends while the job that holds a scheduled run back is still telling of it: the
// run is queued by the resume, not joined to the ending job and lost.
TEST_F(AgentTest, AResumeWhileAScheduledRunIsBeingHeldBackStillRunsIt) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  session_->Script(engine::fake::Session::Success("resumed"));
  // Shared with the notifier, which may outlive this test's body.
  struct Gate {
    std::atomic<bool> held{false};      // the job is inside its "Backup deferred" notice
    std::atomic<bool> released{false};  // the pause has ended: the job may go on
  };
  auto gate = std::make_shared<Gate>();
  notifier_->Before = [gate](const notify::Event& e) {
    // Only the first "Backup deferred" notice waits. exchange returns the old value, so a later
    // one finds `held` already true and passes, as do notices with other titles.
    if (e.Title != "Backup deferred" || gate->held.exchange(true)) return;
    while (!gate->released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->released = true; }  // never leaves the job waiting, whatever fails
  } release{gate};
  make(cfg);
  start();
  ASSERT_TRUE(agent_->Pause(ctx_, 1h));
  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(eventually([&] { return gate->held.load(); }));

  // The worker is still inside its notice, so the job that held the run back has not ended. It
  // must have let go of the source by now: were "a" still in flight, this resume would be told
  // "already-queued", the held-back entry would be gone and nothing would run.
  auto resumedNow = agent_->Resume(ctx_);
  gate->released = true;
  ASSERT_TRUE(resumedNow) << resumedNow.error().message();
  ASSERT_TRUE(session_->AwaitCalls(1)) << "the run held back for the pause was lost";
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "resumed"; }));
  EXPECT_EQ(latest("a").Trigger, core::RunTrigger::kCatchup);
}

TEST_F(AgentTest, PauseIsKeptAcrossARestartUntilItEnds) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  make(cfg);
  start();
  auto until = agent_->Pause(ctx_, 3h);
  ASSERT_TRUE(until);

  clock_.Advance(1h);
  // The end is stored as a point in time, not as a remaining length. The second agent, started an
  // hour into the pause, must therefore show the same end, 19:58, and not three hours from its own
  // start.
  restart(cfg);
  EXPECT_EQ(agent_->PausedUntil(), *until);
  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(eventually([&] { return notified("Backup deferred"); }));

  // Stopped across the pause's end: the next start finds it over and clears it.
  stop();
  // It was 17:58 at the restart, so this moves to 20:58, an hour past the pause's end. No agent
  // was running at 19:58 to end the pause, which leaves that to the next start.
  clock_.Advance(3h);
  session_->Script(engine::fake::Session::Success("after"));
  ctx_ = Context::Background().WithCancel();
  make(cfg);
  start();
  EXPECT_FALSE(agent_->PausedUntil());
  auto saved = store_->GetSetting(Context::Background(), "pause.until");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "");
  agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
  ASSERT_TRUE(session_->AwaitCalls(1));
  ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == "after"; }));
}

TEST_F(AgentTest, MeteredNetworkGateDefersOnlyScheduledRunsOnAKnownMeteredConnection) {
  struct Case {
    const char* name;
    bool notOnMetered;
    MeteredState probe;
    bool manual;
    bool wantRun;
  };
  // The second figure of the probe says whether its answer is known. A reading of {true, false} is
  // therefore not taken as metered and the backup runs: an unreadable connection must not hold
  // backups back for good.
  static constexpr Case kCases[] = {
      {"metered connection defers", true, {true, true}, false, false},
      {"unmetered connection runs", true, {false, true}, false, true},
      {"unreadable cost runs", true, {true, false}, false, true},
      {"setting off runs on a metered connection", false, {true, true}, false, true},
      {"manual run ignores the gate", true, {true, true}, true, true},
  };
  recentSuccess("a");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The latest run is the one that started last, so each case has to start later than the one
    // before for latest("a") to return its run.
    clock_.Advance(1min);  // each case's run is the newest
    Config cfg = config({source("a")});
    cfg.Reliability = core::Reliability{};
    cfg.Reliability->Windows = core::ResourceWindows{};
    cfg.Reliability->Windows->NotOnMetered = c.notOnMetered;
    // The session and the notifier are shared by the cases, so calls and notices are compared with
    // the counts taken before each case.
    size_t before = session_->Requests().size();
    size_t deferredBefore = count("Backup deferred");
    // A step is scripted only when a run is expected. One left over from a deferred case would be
    // used by the next case, whose run would then carry the wrong snapshot ID.
    if (c.wantRun) session_->Script(engine::fake::Session::Success(c.name));
    stop();
    ctx_ = Context::Background().WithCancel();
    make(cfg);
    std::atomic<int> probes{0};
    agent_->metered = [&] {
      ++probes;
      return c.probe;
    };
    start();
    if (c.manual) {
      ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
    } else {
      agent_->fire(ctx_, "a", core::RunTrigger::kSchedule);
    }
    if (c.wantRun) {
      ASSERT_TRUE(session_->AwaitCalls(before + 1));
      ASSERT_TRUE(eventually([&] { return latest("a").SnapshotID == c.name; }));
    } else {
      ASSERT_TRUE(eventually([&] { return count("Backup deferred") == deferredBefore + 1; }));
      EXPECT_EQ(notifier_->Events().back().Detail, "Name a: on a metered network");
      EXPECT_EQ(session_->Requests().size(), before) << "no engine process for a deferred run";
    }
    // True for the first three cases and false for the last two: with the setting off, or for a
    // manual run, the answer could not change the decision, so the network is not asked at all.
    EXPECT_EQ(probes.load() > 0, c.notOnMetered && !c.manual) << "the probe is asked only when it can decide";
  }
}

TEST_F(AgentTest, ReportThatTimesOutRaisesOneNoticeAndKeepsTheRun) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  session_->Script(engine::fake::Session::Success("s1"));
  make(cfg);
  Deps deps = agent_->deps();
  auto control = std::make_shared<FakeControl>();
  // Waits until the agent's own time limit ends the context; the predicate never holds. This
  // stands for a server that takes the connection and never answers.
  control->reportHook = [](const Context& c) -> Result<> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    c.Wait(cv, lock, [] { return false; });
    return Error("report run: context deadline exceeded");
  };
  deps.Control = control;
  agent_ = std::make_unique<Agent>(cfg, deps, clock_);
  // Short, because this limit passes in real time: the test does not move the fake clock while the
  // report waits.
  agent_->reportTimeout = 20ms;
  agent_->reachable = [](const std::string&) { return false; };
  start();
  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  ASSERT_TRUE(eventually([&] { return notified("control-plane report failed"); }));
  // Compares the whole list of titles, so a second notice, whether a repeat or one claiming that
  // the backup failed, would be caught as well.
  EXPECT_EQ(titles(), std::vector<std::string>{"control-plane report failed"});
  core::Run run = latest("a");
  EXPECT_EQ(run.State, core::RunState::kSucceeded) << "the failed report leaves the recorded run alone";
  EXPECT_EQ(run.SnapshotID, "s1");
}

TEST_F(AgentTest, RunAskedForWhileTheServerHearsOfTheLastOneIsQueued) {
  Config cfg = config({source("a")});
  recentSuccess("a");
  session_->Script(engine::fake::Session::Success("s1"));
  session_->Script(engine::fake::Session::Success("s2"));
  make(cfg);
  Deps deps = agent_->deps();
  auto control = std::make_shared<FakeControl>();
  // Shared with the hook: the second report may still be sent while the fixture stops the agent.
  auto reporting = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Holds a report until it is released or its context ends. The second condition matters when a
  // check fails early: stopping the agent then still ends the report, and the join in stop() does
  // not hang. The second run's report finds `release` already set and passes.
  control->reportHook = [reporting, release](const Context& c) -> Result<> {
    *reporting = true;
    while (!*release && !c.Done()) std::this_thread::sleep_for(1ms);
    return {};
  };
  deps.Control = control;
  agent_ = std::make_unique<Agent>(cfg, deps, clock_);
  agent_->reachable = [](const std::string&) { return false; };
  start();
  ASSERT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  // A report is sent only after its run has been recorded, so this marks the moment the test is
  // about: the worker is still busy with the report, but the source is free. If it stayed in
  // flight until the report ended, a slow server would swallow the next request for that source.
  ASSERT_TRUE(eventually([&] { return reporting->load(); }));
  // The first run is recorded and its report still on its way: the source's job is over.
  EXPECT_EQ(*agent_->RunNow(ctx_, "a"), EnqueueOutcome::kQueued);
  *release = true;
  EXPECT_TRUE(eventually([&] { return latest("a").SnapshotID == "s2"; }));
}

}  // namespace
}  // namespace fh::agent
