// The level each of the agent's own log lines is filed at (the Event Log and syslog sort by
// it), and the lines a console restore leaves, driven through the real call sites.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/console.h"
#include "agent/repo.h"
#include "base/files.h"
#include "base/logger.h"
#include "notify/log/log.h"
#include "engine/fake/fake.h"
#include "orchestrator/fakes.h"
#include "state/sqlite/store.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "winservice/winservice.h"

namespace fh::agent {
namespace {

namespace fakes = orchestrator::fakes;
using namespace std::chrono_literals;

using CapturedLog = testing::CapturedStdLog;

std::string levelName(std::optional<Level> l) {
  if (!l) return "(no such line)";
  switch (*l) {
    case Level::kUnset: return "unset (judged by its words)";
    case Level::kInfo: return "information";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "?";
}

// One agent's world as the service wires it: the fake engine, a real state store, and the
// notifier that writes alerts into the process log.
struct World {
  testing::FakeClock clock{Time::FromCivil({2024, 5, 10, 16, 58, 0}, Zone::Local())};
  testing::TempDir dir;
  std::shared_ptr<state::StateStore> store;
  std::shared_ptr<engine::fake::Session> session = std::make_shared<engine::fake::Session>();
  std::shared_ptr<notify::Notifier> notifier = std::make_shared<notify::log::Notifier>(StdLogger());
  core::Source src;

  World() {
    auto s = state::sqlite::Store::Open(PathToUtf8(dir / "state.db"));
    EXPECT_TRUE(s) << s.error().message();
    if (s) store = std::move(*s);
    src.ID = "docs";
    src.Name = "Docs";
    src.Paths = {"/data/docs"};
    src.Enabled = true;
    EXPECT_TRUE(store->UpsertSource(Context::Background(), src));
  }

  std::shared_ptr<orchestrator::Orchestrator> orchestrator(orchestrator::Options opts = {}) {
    opts.Sleep = [](const Context&, Duration) {};  // retries without waiting
    opts.Clock = &clock;
    return orchestrator::New(
        orchestrator::Deps{session, std::make_shared<fakes::Provider>(), store, notifier, nullptr, {}, {}, "client-1"},
        opts);
  }
  orchestrator::Outcome backup(const Context& ctx, orchestrator::Options opts = {}) {
    return orchestrator(std::move(opts))->RunBackup(ctx, core::RunTrigger(core::RunTrigger::kSchedule), src);
  }
};

// The service manager's side, which these cases do not look at.
class NullStatus final : public winservice::StatusSink {
 public:
  void Report(winservice::State, bool, uint32_t) override {}
  void Repeat() override {}
};

// Runs the service handler around `agentFunc` with `requests` already queued; the event log is
// left out so the entries reach the captured logger.
uint32_t serve(const winservice::AgentFunc& agentFunc, std::vector<winservice::ChangeRequest> requests) {
  Channel<winservice::ServiceEvent> events(8);
  for (const auto& r : requests) EXPECT_TRUE(events.TrySend(r));
  NullStatus status;
  return winservice::Execute("Fernhollow", agentFunc, events, status,
                             [](const std::string&) -> winservice::CloseFunc { return [] {}; });
}

// An agent that runs until it is told to stop.
Result<> untilStopped(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(cv, lock, [] { return false; });
  return Error("opening repository: context canceled");
}

TEST(LogLevels, EachOfTheAgentsLinesIsFiledAtItsOwnLevel) {
  struct Case {
    const char* name;
    std::function<void(World&)> drive;
    std::vector<std::pair<std::string, Level>> want;  // a part of the line and its level
  };
  const Case cases[] = {
      {"backup succeeded",
       [](World& w) {
         w.session->Script(engine::fake::Session::Success("snap-1"));
         EXPECT_FALSE(w.backup(Context::Background()).Err);
       },
       {{"Fernhollow: backup of \"Docs\" succeeded: snapshot snap-1", Level::kInfo}}},
      {"retried",
       [](World& w) {
         w.session->Script(engine::fake::Session::Failure("connection reset by peer", core::ErrorClass::kTransient));
         w.session->Script(engine::fake::Session::Success("snap-2"));
         EXPECT_FALSE(w.backup(Context::Background()).Err);
       },
       {{"Fernhollow: backup of \"Docs\" failed on attempt 1 of 5 (transient); trying again in", Level::kWarning},
        {"succeeded: snapshot snap-2", Level::kInfo}}},
      {"failed for good",
       [](World& w) {
         w.session->Script(engine::fake::Session::Failure("permission denied", core::ErrorClass::kPermanent));
         EXPECT_TRUE(w.backup(Context::Background()).Err);
       },
       {{"[high] Backup failed: Docs", Level::kError}}},
      {"stall",
       [](World& w) {
         auto hung = engine::fake::Session::Success("never");
         engine::Progress p;
         p.Phase = core::RunState(core::RunState::kRunning);
         p.BytesDone = 4096;
         hung.Progress = {p};
         hung.Hold = true;  // then silent until its context ends
         w.session->Script(hung);
         orchestrator::Options opts;
         opts.StallTimeout = 90s;
         opts.Retry.MaxAttempts = 1;
         auto run = std::async(std::launch::async, [&] { return w.backup(Context::Background(), opts); });
         ASSERT_TRUE(w.session->AwaitHeld());
         w.clock.AwaitWaiters(1);  // the stall watch
         w.clock.Advance(90s);
         EXPECT_TRUE(run.get().Err);
       },
       {{"Fernhollow: backup of \"Docs\" made no progress for 1m30s; the backup program was stopped",
         Level::kWarning}}},
      {"backup ended by the agent's stop",
       [](World& w) {
         auto held = engine::fake::Session::Success("never");
         held.Hold = true;
         w.session->Script(held);
         Context ctx = Context::Background().WithCancel();
         auto run = std::async(std::launch::async, [&] { return w.backup(ctx); });
         ASSERT_TRUE(w.session->AwaitHeld());
         ctx.Cancel();
         EXPECT_TRUE(run.get().Err);
       },
       {{"Fernhollow: backup of source \"docs\" ended: the agent was stopped during this backup", Level::kInfo}}},
      {"overdue",
       [](World& w) {
         Config cfg;
         cfg.RepoBaseDir = PathToUtf8(w.dir / "base");
         cfg.StateDB = PathToUtf8(w.dir / "state.db");
         cfg.Sources = {SourceConfig{"docs", "Docs", {"/data/docs"}, {}, {"0 * * * *", false, 0}, {}}};
         Deps deps{w.session,        w.session,  w.session, w.store, std::make_shared<scheduler::Cron>(w.clock),
                   w.orchestrator(), w.notifier, {}};
         Agent agent(cfg, deps, w.clock);
         ASSERT_TRUE(agent.reconcileNow(Context::Background()));
         core::Run ok;  // an hourly backup last succeeded an hour ago
         ok.ID = "earlier";
         ok.SourceID = "docs";
         ok.State = core::RunState::kSucceeded;
         ok.Trigger = core::RunTrigger::kSchedule;
         ok.StartedAt = ok.FinishedAt = ok.UpdatedAt = w.clock.Now().Add(-1h);
         ASSERT_TRUE(w.store->CreateRun(Context::Background(), ok));
         w.clock.Advance(61min);
         agent.checkOverdue(Context::Background());
         EXPECT_TRUE(agent.isOverdue("docs"));
       },
       {{"Fernhollow: backup of \"Docs\" is overdue", Level::kWarning},
        {"[high] Backup overdue: Docs", Level::kWarning}}},
      {"the service's own fatal exit",
       [](World&) {
         EXPECT_EQ(serve([](const Context&) -> Result<> { return Error("agent: the state database is damaged"); }, {}),
                   1u);
       },
       {{"Fernhollow service: Fernhollow exited: agent: the state database is damaged", Level::kError}}},
      {"a requested stop",
       [](World&) {
         EXPECT_EQ(serve(untilStopped, {{winservice::ChangeRequest::Cmd::kStop, 1}}), 0u);
         EXPECT_EQ(serve(untilStopped, {{winservice::ChangeRequest::Cmd::kShutdown, 5}}), 0u);
       },
       {{"Fernhollow service: stop requested; stopping", Level::kInfo},
        {"Fernhollow service: system shutdown requested; stopping", Level::kInfo}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    CapturedLog log;
    c.drive(w);
    for (const auto& [part, level] : c.want) {
      SCOPED_TRACE(part);
      std::optional<Level> got = log.lines->LevelOf(part);
      EXPECT_EQ(levelName(got), levelName(level)) << log.lines->Text();
    }
    // No line of these paths is left for a destination to judge by its words.
    for (const auto& e : log.lines->Entries()) {
      EXPECT_NE(e.level, Level::kUnset) << e.text;
    }
  }
}

TEST(RestoreLog, OneLineWhenARestoreStartsAndOneWhenItEnds) {
  struct Case {
    const char* name;
    localapi::RestoreRequest req;
    Duration takes;
    std::optional<Error> err;  // the engine's failure; none: a restore that finished
    bool cancel;               // the person cancelled the job before the engine ended
    const char* started;
    Level endLevel;
    const char* ended;
  };
  const Case cases[] = {
      {"the whole snapshot, some files left as they were",
       {"k1f0e", "/restore/here", {}, ""},
       90s,
       std::nullopt,
       false,
       "Fernhollow: restore of snapshot k1f0e into /restore/here started: the whole snapshot, existing files: skip",
       Level::kInfo,
       "Fernhollow: restore of snapshot k1f0e into /restore/here finished: 12 file(s) restored, 2 skipped, took "
       "1m30s"},
      {"a selection that failed",
       {"k2", "/restore/there", {"/home/a/plans.txt", "/home/a/photos", "/home/a/notes.md"}, "keep-both"},
       5s,
       Error("kopia restore: exit status 1: no space left on device"),
       false,
       "Fernhollow: restore of snapshot k2 into /restore/there started: 3 selected items, existing files: keep-both",
       Level::kError,
       "Fernhollow: restore of snapshot k2 into /restore/there failed after 5s: kopia restore: exit status 1: no "
       "space left on device"},
      {"one item, cancelled",
       {"k3", "/restore/x", {"/home/a/plans.txt"}, "overwrite"},
       2s,
       Error("kopia restore: context canceled"),
       true,
       "Fernhollow: restore of snapshot k3 into /restore/x started: 1 selected item, existing files: overwrite",
       Level::kInfo,
       "Fernhollow: restore of snapshot k3 into /restore/x cancelled after 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The restore takes its time on the fake clock and ends as the case says.
    auto session = std::make_shared<engine::fake::Session>();
    session->AnswerRestores([&w, &c](const Context&, const engine::RestoreRequest&) {
      w.clock.Advance(c.takes);
      engine::Outcome result;
      result.FilesNew = 12;
      result.SkippedCount = 2;
      result.Err = c.err;
      return result;
    });
    Deps deps{session,          session, session, w.store, std::make_shared<scheduler::Cron>(w.clock),
              w.orchestrator(), nullptr, {}};
    Config cfg;
    cfg.RepoBaseDir = PathToUtf8(w.dir / "base");
    cfg.StateDB = PathToUtf8(w.dir / "state.db");
    consoleBackend backend(std::make_shared<Agent>(cfg, deps, w.clock));
    Context ctx = Context::Background().WithCancel();
    if (c.cancel) ctx.Cancel();

    CapturedLog log;
    auto r = backend.Restore(ctx, c.req, nullptr);
    EXPECT_EQ(r.has_value(), !c.err.has_value());

    auto entries = log.lines->Entries();
    ASSERT_EQ(entries.size(), 2u) << log.lines->Text();
    EXPECT_EQ(entries[0].text, c.started);
    EXPECT_EQ(levelName(entries[0].level), levelName(Level::kInfo));
    EXPECT_EQ(entries[1].text, c.ended);
    EXPECT_EQ(levelName(entries[1].level), levelName(c.endLevel));
    // The log says how much was selected, not what: the names stay out of it.
    for (const std::string& sel : c.req.Select) EXPECT_EQ(log.lines->Text().find(sel), std::string::npos) << sel;
    auto requests = session->RestoreRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Select, c.req.Select);
  }
}

TEST(PassphraseLog, SealingAndRefusingAreLoggedWithoutThePassphrase) {
  // The stand-in for Kopia answers every call with success unless its script in the
  // repository's base folder says otherwise.
  testing::TempDir dir;
  keystore::dpapi::Store keys{dir / "keys" / "seal.key"};
  Config cfg;
  cfg.RepoBaseDir = PathToUtf8(dir / "base");
  cfg.StateDB = PathToUtf8(dir / "state.db");
  const Context ctx = Context::Background();
  const std::string sealedLine =
      "Fernhollow: passphrase sealed at " + PathToUtf8(sealPath(cfg)) + " for unattended restarts";
  const std::string good = "correct horse battery", wrong = "tr0ub4dor and 3";
  auto noPassphraseIn = [&](const CapturedLog& log) {
    for (const std::string& p : {good, wrong}) EXPECT_EQ(log.lines->Text().find(p), std::string::npos) << p;
  };

  {
    CapturedLog log;
    auto first = openRepository(ctx, ResolvedPassphrase{good, true}, cfg, keys, false, FH_FAKE_KOPIA);
    ASSERT_TRUE(first) << first.error().message();
    (void)first->repo.close();
    EXPECT_EQ(levelName(log.lines->LevelOf(sealedLine)), levelName(Level::kInfo)) << log.lines->Text();
    noPassphraseIn(log);
  }
  {
    CapturedLog log;
    auto again = openRepository(ctx, ResolvedPassphrase{good, true}, cfg, keys, false, FH_FAKE_KOPIA);
    ASSERT_TRUE(again) << again.error().message();
    (void)again->repo.close();
    EXPECT_FALSE(log.lines->LevelOf("passphrase sealed")) << "sealed already: nothing written, nothing said";
  }

  // A backup on record: the repository is this machine's and is not made anew. The variable's
  // passphrase fails to connect; the sealed one then opens it.
  {
    auto st = state::sqlite::Store::Open(cfg.StateDB);
    ASSERT_TRUE(st) << st.error().message();
    core::Source src;
    src.ID = "docs";
    src.Name = "Docs";
    src.Paths = {"/data/docs"};
    ASSERT_TRUE((*st)->UpsertSource(ctx, src));
    core::Run run;
    run.ID = "done";
    run.SourceID = "docs";
    run.State = core::RunState::kSucceeded;
    run.Trigger = core::RunTrigger::kSchedule;
    run.SnapshotID = "k0";
    run.StartedAt = run.FinishedAt = run.UpdatedAt = Time::FromCivil({2024, 5, 10, 12, 0, 0}, Zone::Utc());
    ASSERT_TRUE((*st)->CreateRun(ctx, run));
    ASSERT_TRUE((*st)->Close());
  }
  ASSERT_TRUE(WriteFile(dir / "base" / "fake-kopia.json",
                        R"({"rules":[{"args":["repository","connect"],"responses":[)"
                        R"({"exit":1,"stderr":"ERROR error connecting to repository: invalid repository password"},)"
                        R"({"exit":0}]}]})",
                        FileMode::kOwnerOnly));
  CapturedLog log;
  auto refused = openRepository(ctx, ResolvedPassphrase{wrong, true}, cfg, keys, false, FH_FAKE_KOPIA);
  ASSERT_TRUE(refused) << refused.error().message();
  (void)refused->repo.close();
  EXPECT_FALSE(refused->problem.empty());
  EXPECT_EQ(levelName(log.lines->LevelOf("Fernhollow: passphrase refused: The passphrase in FERNHOLLOW_PASSPHRASE "
                                         "does not open the repository at ")),
            levelName(Level::kError))
      << log.lines->Text();
  EXPECT_FALSE(log.lines->LevelOf("passphrase sealed")) << "the refused passphrase replaced nothing";
  noPassphraseIn(log);
}

}  // namespace
}  // namespace fh::agent
