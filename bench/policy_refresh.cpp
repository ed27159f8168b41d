// The agent's CPU per policy refresh: one round of the refresh loop (the policy asked for twice,
// every source written to the state database and registered with the scheduler, then the
// versions asked for), against the control-plane test peer over mutual TLS on loopback. The
// peer runs on a thread of its own, so the CPU column is the agent's side alone; the same
// round against an in-process control plane shows what the TLS requests cost.
//   policy_refresh [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "control/testdata/peer.h"
#include "scheduler/scheduler.h"
#include "state/sqlite/store.h"

namespace {

using namespace fh;

constexpr int kSources = 10;

std::string policyJSON() {
  std::string out = R"({"sources":[)";
  for (int i = 0; i < kSources; ++i) {
    if (i > 0) out += ",";
    out += R"({"id":"src-)" + std::to_string(i) + R"(","name":"Folder )" + std::to_string(i) +
           R"(","paths":["C:\\Users\\Ann\\Folder )" + std::to_string(i) +
           R"("],"exclude":["*.tmp"],"schedule":{"cron":"0 2 * * *","catchup":true,"jitterSec":300},)"
           R"("retention":{"hourly":24,"daily":45,"weekly":8,"monthly":12}})";
  }
  return out + R"(],"reliability":{"throttle":{"maxMbps":50}}})";
}

// The same answers without a network in between.
class LocalPlane final : public agent::ControlPlane {
 public:
  explicit LocalPlane(std::string policy) {
    auto p = json::Unmarshal<control::Policy>(policy);
    if (!p) std::abort();
    answer_ = control::PolicyAnswer{p->Sources, p->Reliability, true};
  }
  Result<> ReportRun(const Context&, const control::RunSummary&) override { return {}; }
  Result<control::PolicyAnswer> GetPolicy(const Context&) override { return answer_; }
  Result<control::VersionResponse> Versions(const Context&, const std::string&) override {
    return control::VersionResponse{"0.4.14", "0.4.15"};
  }

 private:
  control::PolicyAnswer answer_;
};

struct World {
  std::filesystem::path dir;
  std::shared_ptr<state::StateStore> store;
  std::shared_ptr<scheduler::Cron> cron = std::make_shared<scheduler::Cron>();
  std::unique_ptr<agent::Agent> agent;

  explicit World(std::shared_ptr<agent::ControlPlane> plane) {
    dir = std::filesystem::temp_directory_path() / ("fh-policy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto s = state::sqlite::Store::Open((dir / "state.db").string());
    if (!s) std::abort();
    store = std::move(*s);
    agent::Config cfg;
    cfg.RepoBaseDir = (dir / "base").string();
    cfg.StateDB = (dir / "state.db").string();
    agent = std::make_unique<agent::Agent>(
        cfg, agent::Deps{nullptr, nullptr, nullptr, store, cron, nullptr, nullptr, plane});
  }
  ~World() {
    agent.reset();
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void refresh() {
    Context ctx = Context::Background();
    if (auto r = agent->reconcileNow(ctx); !r) {
      std::cerr << r.error().message() << "\n";
      std::abort();
    }
    agent->refreshVersions(ctx);
  }
};

void bmRefreshAgainstThePeer(benchmark::State& state) {
  control::testdata::Peer peer;
  peer.PutPolicy("office", policyJSON());
  peer.AssignPolicy("desk-1", "office");
  peer.SetVersions("0.4.14", "0.4.15");
  auto id = peer.Identity("desk-1", "agent");
  auto client = control::NewClient(peer.BaseURL(), peer.CACertPEM(), id.certPEM, id.keyPEM);
  if (!client) std::abort();
  World w(agent::clientControl(std::make_shared<const control::Client>(std::move(*client))));
  w.refresh();
  if (w.agent->currentSnapshot().size() != kSources) std::abort();
  for (auto _ : state) w.refresh();
}
BENCHMARK(bmRefreshAgainstThePeer)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void bmRefreshInProcess(benchmark::State& state) {
  World w(std::make_shared<LocalPlane>(policyJSON()));
  w.refresh();
  for (auto _ : state) w.refresh();
}
BENCHMARK(bmRefreshInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
