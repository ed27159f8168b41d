#include "agent/run.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "agent/console.h"
#include "agent/repo.h"
#include "base/files.h"
#include "base/logger.h"
#include "changedet/usn/usn.h"
#include "engine/kopia/kopia.h"
#include "keystore/dpapi/dpapi.h"
#include "notify/log/log.h"
#include "orchestrator/orchestrator.h"
#include "scheduler/scheduler.h"
#include "snapshot/fake/fake.h"
#include "snapshot/vss/vss.h"
#include "state/sqlite/store.h"

namespace fh::agent {
namespace {

// Blocks until the context ends.
void waitForStop(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(cv, lock, [] { return false; });
}

}  // namespace

void logEngineAvailability() {
  auto found = engine::kopia::Available("");
  if (found) {
    Logf("Fernhollow: backup engine {}", *found);
  } else {
    Logf(
        "Fernhollow: WARNING backup engine (kopia) not found: {} \xE2\x80\x94 install it beside the agent or on "
        "PATH; backups cannot run until then",
        found.error().message());
  }
}

bool vssWithFallback::Available(const Context& ctx) {
  return primary->Available(ctx) || fallback->Available(ctx);
}

Result<std::unique_ptr<snapshot::Snapshot>> vssWithFallback::Snapshot(const Context& ctx,
                                                                      const std::vector<std::string>& paths) {
  auto snap = primary->Snapshot(ctx, paths);
  if (snap) return snap;
  Logf("Fernhollow: VSS snapshot unavailable ({}); backing up live files", snap.error().message());
  return fallback->Snapshot(ctx, paths);
}

std::shared_ptr<snapshot::Provider> platformSnapshot() {
  int cleared = snapshot::vss::ReapStaleMounts([](std::string_view line) { Logf("{}", line); });
  if (cleared > 0) Logf("Fernhollow: cleared {} stale shadow-copy mount(s) from an earlier run", cleared);
  return std::make_shared<vssWithFallback>(std::make_shared<snapshot::vss::Provider>(),
                                           std::make_shared<snapshot::fake::Provider>());
}

void closeOrphanedRuns(const Context& ctx, state::StateStore& store, Time now) {
  auto sources = store.ListSources(ctx);
  if (!sources) {
    Logf("Fernhollow: could not look for unfinished runs: {}", sources.error().message());
    return;
  }
  for (const core::Source& src : *sources) {
    // A source has one run at a time, so the orphans of earlier crashes are among its newest.
    auto runs = store.ListRuns(ctx, src.ID, 10);
    if (!runs) continue;
    for (core::Run run : *runs) {
      if (run.State.Terminal()) continue;
      run.State = core::RunState::kFailed;
      run.ErrorClass = core::ErrorClass::kTransient;
      run.ErrorDetail = std::string(kOrphanDetail);
      run.UpdatedAt = now;
      run.FinishedAt = now;
      if (auto r = store.UpdateRun(ctx, run); !r) {
        Logf("Fernhollow: could not close unfinished run {}: {}", run.ID, r.error().message());
      } else {
        Logf("Fernhollow: run {} of {:?} was left unfinished by an earlier stop; recorded as failed", run.ID, src.ID);
      }
    }
  }
}

std::string endpointFileFor(const Config& cfg) {
  if (cfg.Console && !cfg.Console->EndpointFile.empty()) return cfg.Console->EndpointFile;
  return PathToUtf8(defaultDataDir() / "console.json");
}

Result<std::unique_ptr<localapi::Console>> openConsole(const Config& cfg) {
  if (!cfg.Console || cfg.Console->Addr.empty()) return std::unique_ptr<localapi::Console>();
  return localapi::Console::Open(cfg.Console->Addr, endpointFileFor(cfg));
}

Result<Opened> openOn(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                      const Config& fileCfg) {
  Config cfg = applyConnection(fileCfg);
  applyPendingReconnect(cfg);
  keystore::dpapi::Store keys;
  auto pass = resolvePassphrase(ctx, passphrase, cfg, keys);
  if (!pass) return pass.error();
  auto repo = ConnectRepository(ctx, pass->passphrase, true, cfg);
  keystore::dpapi::Wipe(pass->passphrase);
  if (!repo) return repo.error();
  if (pass->fromCaller) {
    if (auto r = sealPassphrase(ctx, passphrase, cfg, keys); !r) {
      Logf("Fernhollow: could not seal passphrase for unattended restart: {}", r.error().message());
    }
  }
  auto opened = state::sqlite::Store::Open(cfg.StateDB);
  if (!opened) {
    (void)repo->close();
    return opened.error().wrap("open state store");
  }
  std::shared_ptr<state::StateStore> store = std::move(*opened);
  closeOrphanedRuns(ctx, *store, SystemClock().Now());

  std::shared_ptr<changedet::Detector> detector;
  if (cfg.UseChangeJournal) {
    Logf("Fernhollow: NTFS change-journal fast-path enabled (unchanged sources skip their backup)");
    detector = changedet::usn::New();
  }
  core::Throttle throttle;
  if (cfg.Reliability && cfg.Reliability->Throttle) throttle = *cfg.Reliability->Throttle;
  core::Compression compression = cfg.Compression.value_or(core::Compression{});
  auto notifier = std::make_shared<notify::log::Notifier>(StdLogger());
  std::string clientID = cfg.Control ? cfg.Control->ClientID : "";
  auto orch = orchestrator::New(orchestrator::Deps{repo->session, platformSnapshot(), store, notifier, detector,
                                                   throttle, compression, clientID});
  auto sched = std::make_shared<scheduler::Cron>();
  Deps deps{repo->session, store, sched, orch, notifier, {}};
  auto agent = std::make_shared<Agent>(cfg, deps);

  std::shared_ptr<localapi::Console> own;
  if (console != nullptr) {
    console->Serve(fullConsoleDeps(agent));
    announceConsole(console->URL());
  } else if (cfg.Console && !cfg.Console->Addr.empty()) {
    auto c = localapi::Console::Open(cfg.Console->Addr, endpointFileFor(cfg));
    if (!c) {
      Logf("Fernhollow: web console disabled: {}", c.error().message());
    } else {
      own = std::move(*c);
      own->Serve(fullConsoleDeps(agent));
      announceConsole(own->URL());
    }
  }
  auto closeSession = repo->close;
  return Opened{agent, [store, closeSession, own]() -> Result<> {
                  if (own) own->Close();
                  Result<> r = store->Close();
                  (void)closeSession();
                  return r;
                }};
}

Result<> serveAgent(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                    std::shared_ptr<ReopenChannel> reopen, const Config& cfg) {
  auto opened = openOn(ctx, passphrase, console, cfg);
  if (!opened) return opened.error();
  opened->agent->setReopen(reopen);
  Context child = ctx.WithCancel();
  Channel<Result<>> done(1);
  Agent* agent = opened->agent.get();
  std::jthread runner([agent, child, &done] { (void)done.TrySend(agent->Start(child)); });

  // Either the agent ends by itself, or a reopen arrives first.
  Result<> result;
  Context forever = Context::Background();
  Context watch = Context::Background().WithCancel();
  std::jthread reopenWatch([&] {
    if (reopen && reopen->Recv(watch)) {
      result = Error(kReopenRequested);
      child.Cancel();
    }
  });
  auto r = done.Recv(forever);
  watch.Cancel();
  reopenWatch.join();
  if (result.has_value() && r) result = std::move(*r);
  child.Cancel();
  runner.join();
  // The shared console stops reaching this agent before it closes; the next mode serves anew.
  if (console != nullptr) console->Serve(localapi::Ports{});
  opened->agent.reset();
  if (auto c = opened->close(); !c) Logf("Fernhollow: closing the state store: {}", c.error().message());
  return result;
}

Result<> serveSetup(const Context& ctx, localapi::Console* console, const Config& cfg) {
  std::unique_ptr<localapi::Console> own;
  if (console == nullptr) {
    // Set-up always has a console: without a configured one, a loopback port the system picks.
    std::string addr = cfg.Console && !cfg.Console->Addr.empty() ? cfg.Console->Addr : "127.0.0.1:0";
    auto c = localapi::Console::Open(addr, endpointFileFor(cfg));
    if (!c) return c.error();
    own = std::move(*c);
    console = own.get();
  }
  console->Serve(setupConsoleDeps(cfg, ""));
  Logf(
      "Fernhollow: this machine is not set up yet \xE2\x80\x94 open the console at {} to connect it to a backup "
      "server",
      localapi::logSafeURL(console->URL()));
  std::cout << "Fernhollow console: " << console->URL() << std::endl;
  waitForStop(ctx);
  if (own) own->Close();
  return {};
}

Result<> serveBlocked(const Context& ctx, localapi::Console& console, const std::string& explanation, const Error& err,
                      const Config& cfg, Duration retry) {
  console.Serve(setupConsoleDeps(cfg, explanation));
  Logf(
      "Fernhollow: backups cannot start yet: {} ({}). Retrying every {}; open the console at {} to see this or to "
      "connect to a server again",
      explanation, err.message(), FormatDuration(retry), localapi::logSafeURL(console.URL()));
  std::cout << "Fernhollow console: " << console.URL() << std::endl;
  (void)SystemClock().Sleep(ctx, retry);
  return {};
}

Result<> Run(const Context& ctx, const std::string& passphrase, const Config& cfg) {
  logEngineAvailability();
  std::unique_ptr<localapi::Console> console;
  if (auto c = openConsole(cfg); !c) {
    Logf("Fernhollow: web console disabled: {}", c.error().message());
  } else {
    console = std::move(*c);
  }
  struct CloseConsole {
    localapi::Console* c;
    ~CloseConsole() {
      if (c != nullptr) c->Close();
    }
  } closeConsole{console.get()};

  auto reopen = std::make_shared<ReopenChannel>(1);
  bool setupDone = false;
  while (true) {
    if (!setupDone && !passphraseAvailable(passphrase, cfg)) {
      if (auto r = serveSetup(ctx, console.get(), cfg); !r) return r;
      setupDone = true;
      if (ctx.Done()) return {};
      continue;
    }
    Result<> err = serveAgent(ctx, passphrase, console.get(), reopen, cfg);
    if (!err && err.error().is(kReopenRequested)) continue;
    if (err || ctx.Done()) return {};
    auto why = engine::kopia::Explain(&err.error());
    if (why && console) {
      if (auto r = serveBlocked(ctx, *console, *why, err.error(), cfg); !r) return r;
      if (ctx.Done()) return {};
      continue;
    }
    if (setupDone || passphraseAvailable(passphrase, cfg)) return err;
    Logf("Fernhollow: {}", err.error().message());
  }
}

}  // namespace fh::agent
