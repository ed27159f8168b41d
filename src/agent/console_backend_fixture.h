// The console tests' running agent: a console back end over a real store and scheduler, the
// scripted engine and four sources of every origin.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/console.h"
#include "base/files.h"
#include "engine/fake/fake.h"
#include "orchestrator/fakes.h"
#include "scheduler/cron.h"
#include "state/sqlite/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::agent {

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
                                                std::make_shared<orchestrator::fakes::Provider>(),
                                                store,
                                                std::make_shared<orchestrator::fakes::Notifier>(),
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

}  // namespace fh::agent
