#include "agent/console.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/run.h"
#include "base/files.h"
#include "consoleendpoint/consoleendpoint.h"
#include "engine/fake/fake.h"
#include "orchestrator/fakes.h"
#include "state/sqlite/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/unzip.h"

namespace fh::agent {
namespace {

TEST(ConsoleSourceIdentity, IdAndDisplayName) {
  EXPECT_TRUE(std::regex_match(consoleSourceID("D:\\Data"), std::regex("console:[0-9a-f]{16}")));
  EXPECT_EQ(consoleSourceID("D:\\Data"), consoleSourceID("D:\\Data"));
  EXPECT_NE(consoleSourceID("D:\\Data"), consoleSourceID("d:\\data")) << "no case folding";
  EXPECT_NE(consoleSourceID("D:\\Data"), consoleSourceID("D:/Data")) << "no separator normalising";
  struct Case {
    const char* root;
    const char* name;
  };
  const Case cases[] = {{"C:\\", "C:"},
                        {"D:\\Work\\Docs\\", "Docs"},
                        {"/home/a/Pictures/", "Pictures"},
                        {"/", "/"},
                        {"\\\\", "\\\\"},
                        {"plain", "plain"},
                        {"a/b\\c", "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(displayName(c.root), c.name);
  }
  EXPECT_EQ(cleanPatterns({" tmp ", "tmp", "", "  ", "*.bak"}), (std::vector<std::string>{"tmp", "*.bak"}));
}

TEST(EndpointFile, TheAgentPublishesWhereTheTrayLooks) {
  Config cfg;
  cfg.Console = ConsoleConfig{"127.0.0.1:0", ""};
  EXPECT_EQ(endpointFileFor(cfg), consoleendpoint::DefaultPath());
  EXPECT_EQ(endpointFileFor(Config{}), consoleendpoint::DefaultPath());
  cfg.Console->EndpointFile = "/srv/elsewhere/console.json";
  EXPECT_EQ(endpointFileFor(cfg), "/srv/elsewhere/console.json") << "a configured file wins";
}

struct SavedSources : ::testing::Test {
  testing::TempDir dir;
  Config cfg;
  Context ctx = Context::Background();
  void SetUp() override {
    cfg.RepoBaseDir = PathToUtf8(dir / "base");
    cfg.StateDB = PathToUtf8(dir / "state.db");
  }
  std::vector<SourceConfig> saved() { return loadConsoleSources(cfg).value_or(std::vector<SourceConfig>{}); }
};

TEST_F(SavedSources, SavingAFolderAgainUpdatesItInPlace) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule daily{"0 2 * * *", false, 0};
  core::Schedule hourly{"0 * * * *", true, 30};
  ASSERT_TRUE(s.Save(ctx, {{"D:\\Data", {}}, {"E:\\Other", {}}}, daily, kDefaultConsoleRetention));
  ASSERT_TRUE(s.Save(ctx, {{"D:\\Data", {"/tmp"}}}, hourly, kDefaultConsoleRetention));
  auto list = saved();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"D:\\Data"}) << "at the position of the first save";
  EXPECT_EQ(list[0].Schedule, hourly);
  EXPECT_EQ(list[0].Exclude, std::vector<std::string>{"/tmp"});
  EXPECT_EQ(list[0].Name, "Data");

  auto missing = s.Delete(ctx, "console:0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backup \"console:0000000000000000\" not found");
  EXPECT_TRUE(missing.error().is(kNotFoundError));
  EXPECT_EQ(saved(), list) << "a failed delete changes nothing";

  auto updated = s.Update(ctx, list[1].ID, daily, core::RetentionPolicy{}, std::nullopt);
  ASSERT_TRUE(updated);
  EXPECT_EQ(saved()[1].Retention, core::RetentionPolicy{});
  ASSERT_TRUE(s.Update(ctx, list[0].ID, daily, core::RetentionPolicy{}, std::vector<std::string>{}));
  EXPECT_TRUE(saved()[0].Exclude.empty()) << "an empty list clears the exclusions";
  ASSERT_TRUE(s.Delete(ctx, list[0].ID));
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(SavedSources, SetUpModeSavingReplacesTheList) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule sched{"0 2 * * *", false, 0};
  ASSERT_TRUE(s.SaveOffline({{"/a", {}}, {"/b", {}}}, sched, {}));
  ASSERT_TRUE(s.SaveOffline({{"/c", {}}}, sched, {}));
  auto list = saved();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"/c"});

  setupBackend setup(cfg);
  for (bool del : {false, true}) {
    auto r = del ? setup.DeleteSource(ctx, list[0].ID) : setup.UpdateSource(ctx, list[0].ID, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this machine is not set up yet");
    EXPECT_EQ(r.error().kind(), ErrorKind::kConflict) << "not the user's mistake, and not ours";
  }
}

TEST_F(SavedSources, ConcurrentSavesKeepEveryFolder) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule sched{"0 2 * * *", false, 0};
  std::vector<std::jthread> savers;
  for (int i = 0; i < 50; ++i) {
    savers.emplace_back([&, i] {
      EXPECT_TRUE(s.Save(ctx, {{"/data/folder" + std::to_string(i), {}}}, sched, kDefaultConsoleRetention));
    });
  }
  savers.clear();
  EXPECT_EQ(saved().size(), 50u);
}

namespace fakes = orchestrator::fakes;

// A running agent's console back end over a real store and scheduler and a scripted engine:
// two configuration-file sources, one console source and one from the server's policy.
struct ConsoleBackendTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeClock clock{Time::FromCivil({2024, 5, 10, 16, 58, 0}, Zone::Utc())};
  Context ctx = Context::Background();
  std::shared_ptr<state::StateStore> store;
  std::shared_ptr<engine::fake::Session> session = std::make_shared<engine::fake::Session>();
  std::shared_ptr<orchestrator::Orchestrator> orch;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<consoleBackend> backend;
  SourceConfig policySource{"policy-1", "Server policy", {"/srv/p"}, {}, {"30 1 * * *", false, 0}, {}};

  static SourceConfig fileSource(const std::string& id, const std::string& cron) {
    return SourceConfig{id, "File " + id, {"/data/" + id}, {}, {cron, false, 0}, {}};
  }

  void SetUp() override {
    auto s = state::sqlite::Store::Open(PathToUtf8(dir / "state.db"));
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    Config cfg;
    cfg.RepoBaseDir = PathToUtf8(dir / "base");
    cfg.StateDB = PathToUtf8(dir / "state.db");
    cfg.Server = ServerRef{"https://backup.lan/", "", "pc-01", "webdav-secret-42"};
    cfg.Sources = {fileSource("zeta", "0 3 * * *"), fileSource("alpha", "0 0 30 2 *")};  // the second never fires
    orchestrator::Options opts;
    opts.Sleep = [](const Context&, Duration) {};
    opts.Clock = &clock;
    orch = orchestrator::New(orchestrator::Deps{session,
                                                std::make_shared<fakes::Provider>(),
                                                store,
                                                std::make_shared<fakes::Notifier>(),
                                                nullptr,
                                                {},
                                                {},
                                                "client-1"},
                             opts);
    Deps deps{session, session, session, store, std::make_shared<scheduler::Cron>(clock), orch, nullptr, {}};
    agent = std::make_shared<Agent>(cfg, deps, clock);
    ASSERT_TRUE(ConsoleSources(cfg, nullptr).SaveOffline({{"/home/a/Docs", {}}}, {"15 * * * *", false, 0}, {}));
    auto wanted = agent->desiredSources(ctx);
    wanted.push_back(policySource);
    ASSERT_TRUE(agent->reconcile(ctx, wanted));
    backend = std::make_shared<consoleBackend>(agent);
  }

  std::string consoleID() const { return consoleSourceID("/home/a/Docs"); }
};

TEST_F(ConsoleBackendTest, StatusListsEverySourceWithOriginAndNextRun) {
  auto st = backend->Statuses(ctx);
  ASSERT_TRUE(st) << st.error().message();
  struct Want {
    std::string id;
    std::string_view origin;
    const char* nextRun;  // null: none
  };
  const Want want[] = {
      {"zeta", localapi::SourceOrigin::kFile, "2024-05-11T03:00:00Z"},
      {"alpha", localapi::SourceOrigin::kFile, nullptr},
      {consoleID(), localapi::SourceOrigin::kConsole, "2024-05-10T17:15:00Z"},
      {"policy-1", localapi::SourceOrigin::kPolicy, "2024-05-11T01:30:00Z"},
  };
  ASSERT_EQ(st->size(), std::size(want));
  for (size_t i = 0; i < st->size(); ++i) {
    const auto& got = (*st)[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got.ID, want[i].id) << "file order, then the console's, then the server's";
    EXPECT_EQ(got.Origin, want[i].origin);
    json::Value v = json::Encode(got);
    if (want[i].nextRun) {
      EXPECT_EQ(v["nextRun"], want[i].nextRun);
    } else {
      EXPECT_FALSE(v.contains("nextRun")) << "a schedule that never fires has no next run";
    }
    EXPECT_EQ(v["origin"], std::string(want[i].origin));
  }
}

TEST_F(ConsoleBackendTest, OnlyConsoleBackupsCanBeChangedHere) {
  localapi::SaveOptions opts;
  opts.Cron = "0 4 * * *";
  struct Case {
    const char* name;
    std::string id;
    ErrorKind kind;
    const char* says;
  };
  const Case cases[] = {
      {"configuration file", "zeta", ErrorKind::kConflict, "managed in the agent's configuration file"},
      {"server policy", "policy-1", ErrorKind::kConflict, "managed by the backup server's policy"},
      {"unknown", "nobody", ErrorKind::kNotFound, "backup \"nobody\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool del : {false, true}) {
      auto r = del ? backend->DeleteSource(ctx, c.id) : backend->UpdateSource(ctx, c.id, opts);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    }
  }
  auto st = backend->Statuses(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size(), 4u) << "refused changes leave every backup in place";
  EXPECT_EQ((*st)[0].Cron, "0 3 * * *");
  ASSERT_TRUE(backend->UpdateSource(ctx, consoleID(), opts));
  EXPECT_EQ((*backend->Statuses(ctx))[2].Cron, "0 4 * * *");
}

TEST_F(ConsoleBackendTest, ARunningFileSourceShowsItsProgress) {
  engine::fake::Session::Step step = engine::fake::Session::Success("snap-1");
  engine::Progress p;
  p.Phase = core::RunState::kRunning;
  p.Percent = 40;
  p.BytesDone = 400;
  p.BytesTotal = 1000;
  p.Remaining = 90s;
  step.Progress = {p};
  step.Hold = true;
  session->Script(step);
  auto src = store->GetSource(ctx, "zeta");
  ASSERT_TRUE(src);
  std::jthread run([&] { (void)orch->RunBackup(ctx, core::RunTrigger::kManual, *src); });
  ASSERT_TRUE(session->AwaitHeld(1));
  auto st = backend->Statuses(ctx);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)[0].Progress.has_value());
  EXPECT_EQ((*st)[0].Progress->Percent, 40);
  EXPECT_EQ((*st)[0].Progress->RemainingSec, 90);
  EXPECT_FALSE((*st)[1].Progress.has_value());
  session->Resume();
  run.join();
  st = backend->Statuses(ctx);
  EXPECT_EQ((*st)[0].State, "SUCCEEDED");
  EXPECT_EQ((*st)[0].SnapshotID, "snap-1");
}

TEST_F(ConsoleBackendTest, DiagnosticsCarryEverySourceHistoryAndKopiasLogsWithoutSecrets) {
  session->Script(engine::fake::Session::Success("snap-1"));
  auto src = store->GetSource(ctx, "zeta");
  ASSERT_TRUE(src);
  ASSERT_EQ(orch->RunBackup(ctx, core::RunTrigger::kManual, *src).Run.State, core::RunState::kSucceeded);
  auto kopiaLog = dir / "base" / "logs" / "cli-logs" / "kopia-20240510-165800-1-snapshot-create.log";
  std::filesystem::create_directories(kopiaLog.parent_path());
  ASSERT_TRUE(WriteFile(kopiaLog, "GET https://pc-01:webdav-secret-42@backup.lan/ 200\n", FileMode::kReadable));

  struct sink final : Writer {
    Result<size_t> Write(std::string_view b) override {
      buf.append(b);
      return b.size();
    }
    std::string buf;
  } out;
  ASSERT_TRUE(diagnosticsFunc(agent.get(), agent->config())(out));
  auto entries = testing::UnzipByName(out.buf);
  auto backups = json::Value::parse(entries["backups.json"]);
  ASSERT_EQ(backups.size(), 4u) << entries["backups.json"];
  EXPECT_EQ(backups[0]["id"], "zeta");
  EXPECT_EQ(backups[0]["state"], "SUCCEEDED");
  auto history = json::Value::parse(entries["history.json"]);
  EXPECT_EQ(history["File zeta [zeta]"].size(), 1u);
  EXPECT_EQ(history["Server policy [policy-1]"].size(), 0u);
  std::string tail = entries["kopia-logs/cli-logs/kopia-20240510-165800-1-snapshot-create.log"];
  EXPECT_EQ(tail, "GET https://pc-01:[redacted]@backup.lan/ 200\n");
  EXPECT_EQ(entries["config.json"].find("webdav-secret-42"), std::string::npos);
}

}  // namespace
}  // namespace fh::agent
