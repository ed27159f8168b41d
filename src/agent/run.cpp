/*
 * Keeps the agent going through its modes and opens what normal mode needs. Run opens the shared
 * console once and then loops: without a passphrase it waits in serveSetup, otherwise serveAgent
 * opens an Agent through openOn, runs it and closes it again. A failure that can be explained to a
 * person leads to serveBlocked and another try, while other errors end Run. The console and the
 * reopen channel outlive each pass; the repository, store and Agent are built anew, so openOn
 * applies the saved connection again each time.
 */
#include "agent/run.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "agent/console.h"
#include "agent/diagnostics.h"
#include "agent/repo.h"
#include "agent/setup.h"
#include "base/files.h"
#include "base/logger.h"
#include "changedet/usn/usn.h"
#include "changedet/walk/walk.h"
#include "consoleendpoint/consoleendpoint.h"
#include "engine/kopia/kopia.h"
#include "keystore/dpapi/dpapi.h"
#include "notify/log/log.h"
#include "notify/notify.h"
#include "orchestrator/orchestrator.h"
#include "scheduler/scheduler.h"
#include "snapshot/live/live.h"
#include "snapshot/vss/vss.h"
#include "state/sqlite/store.h"

namespace fh::agent {

// A missing engine is only a warning: the console should still come up, and the engine can be
// installed while the agent runs.
void logEngineAvailability() {
  auto found = engine::kopia::Available("");
  if (found) {
    LogInfof("Fernhollow: backup engine {}", *found);
  } else {
    LogWarnf(
        "Fernhollow: backup engine (kopia) not found: {} \xE2\x80\x94 install it beside the agent or on "
        "PATH; backups cannot run until then",
        found.error().message());
  }
}

bool vssWithFallback::Available(const Context& ctx) {
  return primary_->Available(ctx) || fallback_->Available(ctx);
}

Result<std::unique_ptr<snapshot::Snapshot>> vssWithFallback::Snapshot(const Context& ctx,
                                                                      const std::vector<std::string>& paths) {
  // Where shadow copies do not exist at all the live folder is the normal way, not a fallback
  // worth a line in the log at every backup.
  if (!primary_->Available(ctx)) return fallback_->Snapshot(ctx, paths);
  // Shadow copies can exist on the machine and still fail for these paths. That case is logged,
  // because the backup then reads files that may change under it.
  auto snap = primary_->Snapshot(ctx, paths);
  if (snap) return snap;
  LogWarnf("Fernhollow: VSS snapshot unavailable ({}); backing up live files", notify::OneLine(snap.error().message()));
  return fallback_->Snapshot(ctx, paths);
}

bool JournalOrWalk::Available(const Context& ctx, std::string_view root) {
  return journal_->Available(ctx, root) || walk_->Available(ctx, root);
}

// The choice is made at each call and for each root, so volumes with and without a journal can be
// mixed. An error from the chosen detector goes to the caller; unlike a failed shadow copy it does
// not lead to the other method.
fh::Result<changedet::Result> JournalOrWalk::Changes(const Context& ctx, std::string_view root, int64_t cursor) {
  if (journal_->Available(ctx, root)) return journal_->Changes(ctx, root, cursor);
  return walk_->Changes(ctx, root, cursor);
}

// Runs at every opening, so also after a reopen. Stale mounts are cleared before the new provider
// exists and can make mounts of its own.
std::shared_ptr<snapshot::Provider> platformSnapshot() {
  int cleared = snapshot::vss::ReapStaleMounts();  // each line at its own level
  if (cleared > 0) LogInfof("Fernhollow: cleared {} stale shadow-copy mount(s) from an earlier run", cleared);
  return std::make_shared<vssWithFallback>(std::make_shared<snapshot::vss::Provider>(),
                                           std::make_shared<snapshot::live::Provider>());
}

void closeOrphanedRuns(const Context& ctx, state::StateStore& store, Time now) {
  auto sources = store.ListSources(ctx);
  // Failing to tidy up must not keep the agent from starting, so errors here are logged or passed
  // over and the remaining sources and runs are still handled.
  if (!sources) {
    LogWarnf("Fernhollow: could not look for unfinished runs: {}", sources.error().message());
    return;
  }
  for (const core::Source& src : *sources) {
    // A source has one run at a time, so the orphans of earlier crashes are among its newest.
    auto runs = store.ListRuns(ctx, src.ID, 10);
    if (!runs) continue;
    for (core::Run run : *runs) {
      // Finished runs keep their outcome and times; only a run in a state that is not terminal is
      // rewritten.
      if (run.State.Terminal()) continue;
      run.State = core::RunState::kFailed;
      run.ErrorClass = core::ErrorClass::kTransient;
      run.ErrorDetail = std::string(kOrphanDetail);
      run.UpdatedAt = now;
      run.FinishedAt = now;
      if (auto r = store.UpdateRun(ctx, run); !r) {
        LogWarnf("Fernhollow: could not close unfinished run {}: {}", run.ID, r.error().message());
      } else {
        LogWarnf("Fernhollow: run {} of {:?} was left unfinished by an earlier stop; recorded as failed", run.ID,
                 src.ID);
      }
    }
  }
}

std::string endpointFileFor(const Config& cfg) {
  if (cfg.Console && !cfg.Console->EndpointFile.empty()) return cfg.Console->EndpointFile;
  // The tray looks where this says, so the agent publishes nowhere else.
  return consoleendpoint::DefaultPath();
}

Result<std::unique_ptr<localapi::Console>> openConsole(const Config& cfg) {
  // No console address is a success holding a null pointer, so callers must test the pointer as
  // well as the result.
  if (!cfg.Console || cfg.Console->Addr.empty()) return std::unique_ptr<localapi::Console>();
  return localapi::Console::Open(cfg.Console->Addr, endpointFileFor(cfg), ConsoleLimits(cfg));
}

Result<Opened> openOn(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                      std::shared_ptr<ReopenChannel> reopen, const Config& fileCfg) {
  // The saved connection is laid over the file's settings first, as everything below, from the
  // reconnect marker to the console, works from this merged configuration.
  Config cfg = applyConnection(fileCfg);
  bool reconnected = applyPendingReconnect(cfg);
  keystore::dpapi::Store keys;
  auto pass = resolvePassphrase(ctx, passphrase, cfg, keys);
  if (!pass) return pass.error();
  auto openedRepo = openRepository(ctx, *pass, cfg, keys, reconnected);
  // The passphrase is wiped as soon as the repository call returns, before the error check, so a
  // failed opening does not leave it behind in this string.
  keystore::dpapi::Wipe(pass->passphrase);
  if (!openedRepo) return openedRepo.error();
  Connected* repo = &openedRepo->repo;
  std::string problem = openedRepo->problem;
  auto opened = state::sqlite::Store::Open(cfg.StateDB);
  // From here the repository is open and no Opened exists yet to close it, so this way out must
  // close it itself.
  if (!opened) {
    (void)repo->close();
    return opened.error().wrap("open state store");
  }
  std::shared_ptr<state::StateStore> store = std::move(*opened);
  // Must come before the orchestrator and the Agent exist: a run started by them would look just
  // like an orphan and be marked failed.
  closeOrphanedRuns(ctx, *store, SystemClock().Now());

  std::shared_ptr<changedet::Detector> detector;
  if (cfg.UseChangeJournal) {
    LogInfof(
        "Fernhollow: change detection enabled (unchanged sources skip their backup; a full backup at least every "
        "{})",
        FormatDuration(fullBackupEvery(cfg)));
    detector = std::make_shared<JournalOrWalk>(changedet::usn::New(), changedet::walk::New());
  }
  core::Throttle throttle;
  if (cfg.Reliability && cfg.Reliability->Throttle) throttle = *cfg.Reliability->Throttle;
  core::Compression compression = cfg.Compression.value_or(core::Compression{});
  auto notifier = std::make_shared<notify::log::Notifier>(StdLogger());
  std::string clientID = cfg.Control ? cfg.Control->ClientID : "";
  orchestrator::Options orchOpts;
  orchOpts.StallTimeout = stallTimeout(cfg);
  // Without change detection there is no detector and the interval is zero, as no backup is
  // skipped that a forced full one would have to make up for.
  orchOpts.FullBackupEvery = cfg.UseChangeJournal ? fullBackupEvery(cfg) : Duration::zero();
  auto orch = orchestrator::New(
      orchestrator::Deps{repo->session, platformSnapshot(), store, notifier, detector, throttle, compression, clientID},
      std::move(orchOpts));
  auto sched = std::make_shared<scheduler::Cron>();
  // One repository session fills three of the Agent's roles, so closing it ends all three
  // together.
  Deps deps{repo->session, repo->session, repo->session, store, sched, orch, notifier, {}};
  if (cfg.Control) {
    // The control plane is optional: when it can't be opened, `deps.Control` stays unset and local
    // backups go on.
    if (auto cp = openControl(ctx, cfg); !cp) {
      LogWarnf("Fernhollow: control plane disabled: {}", cp.error().message());
    } else {
      deps.Control = clientControl(std::make_shared<const control::Client>(std::move(*cp)));
      LogInfof("Fernhollow: control plane enabled ({} as {})", cfg.Control->URL, cfg.Control->ClientID);
    }
  }
  auto agent = std::make_shared<Agent>(cfg, deps);
  // Before the console reaches the agent: a set-up from its first request on must find it, and
  // its first status must show a pause kept from before the restart.
  agent->setReopen(std::move(reopen));
  agent->LoadSavedPause(ctx);

  auto ports = [&] {
    localapi::Ports p = withConnectPorts(fullConsoleDeps(agent), agent);
    p.diagnose = diagnosticsFunc(agent.get(), agent->config());
    // The sentence is copied into the function, because the console goes on calling it after
    // openOn has returned.
    if (!problem.empty()) p.problem = [problem] { return problem; };
    return p;
  };
  // A console is opened here only when the caller shares none. Its failure is just a warning,
  // whereas Run refuses to start when the shared one can't be opened.
  std::shared_ptr<localapi::Console> own;
  if (console != nullptr) {
    console->Serve(ports());
    announceConsole(console->URL());
  } else if (cfg.Console && !cfg.Console->Addr.empty()) {
    auto c = localapi::Console::Open(cfg.Console->Addr, endpointFileFor(cfg), ConsoleLimits(cfg));
    if (!c) {
      LogWarnf("Fernhollow: web console disabled: {}", c.error().message());
    } else {
      own = std::move(*c);
      own->Serve(ports());
      announceConsole(own->URL());
    }
  }
  // `repo` points into a local of this function, so the close function is copied out for the
  // closure below.
  auto closeSession = repo->close;
  // Closing goes from the outside in: the own console stops taking requests, then the store
  // closes, then the repository session. Only the store's error is returned.
  return Opened{agent, [store, closeSession, own]() -> Result<> {
                  if (own) own->Close();
                  Result<> r = store->Close();
                  (void)closeSession();
                  return r;
                }};
}

Result<> serveAgent(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                    std::shared_ptr<ReopenChannel> reopen, const Config& cfg) {
  auto opened = openOn(ctx, passphrase, console, reopen, cfg);
  if (!opened) return opened.error();
  Context child = ctx.WithCancel();
  // Room for one value lets the runner leave its result and end without waiting for a reader.
  Channel<Result<>> done(1);
  Agent* agent = opened->agent.get();
  std::jthread runner([agent, child, &done] { (void)done.TrySend(agent->Start(child)); });

  // Either the agent ends by itself, or a reopen arrives first.
  Result<> result;
  Context forever = Context::Background();
  Context watch = Context::Background().WithCancel();
  // A reopen cancels only `child`, never `ctx`, so Run sees a live context and goes round again.
  // The reason is stored before the cancel, as Start may return at once after it.
  std::jthread reopenWatch([&] {
    if (reopen && reopen->Recv(watch)) {
      result = Error(kReopenRequested);
      child.Cancel();
    }
  });
  // Waits without regard to `ctx`: its end reaches Start through `child`, and nothing may be
  // closed until Start has returned.
  auto r = done.Recv(forever);
  watch.Cancel();
  // `result` is written by the watcher thread, so it may be read only after this join. If a reopen
  // was stored there it wins over whatever Start returned; otherwise Start's result is taken.
  reopenWatch.join();
  if (result.has_value() && r) result = std::move(*r);
  child.Cancel();
  runner.join();
  // The shared console stops reaching this agent before it closes; the next mode serves anew.
  if (console != nullptr) console->Serve(localapi::Ports{});
  // The runner used a plain pointer to the Agent, so this reference is given up only after that
  // thread has been joined, and before the store is closed.
  opened->agent.reset();
  if (auto c = opened->close(); !c) LogWarnf("Fernhollow: closing the state store: {}", c.error().message());
  return result;
}

Result<> serveSetup(const Context& ctx, localapi::Console* console, const Config& cfg) {
  auto sa = openSetupWith(console, "", cfg);
  if (!sa) return sa.error();
  LogInfof(
      "Fernhollow: this machine is not set up yet \xE2\x80\x94 open the console at {} to connect it to a backup "
      "server",
      localapi::logSafeURL((*sa)->URL()));
  std::cout << "Fernhollow console: " << (*sa)->URL() << std::endl;
  // With no time limit the wait ends only on a completed set-up or the end of `ctx`. Both return
  // success, so Run checks `ctx` afterwards to tell them apart.
  if ((*sa)->WaitConfigured(ctx, Duration::max())) {
    LogInfof("Fernhollow: setup complete \xE2\x80\x94 starting backups");
  }
  (*sa)->Close();
  return {};
}

Result<> serveBlocked(const Context& ctx, localapi::Console& console, const std::string& explanation, const Error& err,
                      const Config& cfg, Duration retry) {
  auto sa = openSetupWith(&console, explanation, cfg);
  if (!sa) return sa.error();
  LogWarnf(
      "Fernhollow: backups cannot start yet: {} ({}). Retrying every {}; open the console at {} to see this or to "
      "connect to a server again",
      explanation, notify::OneLine(err.message()), FormatDuration(retry), localapi::logSafeURL(console.URL()));
  std::cout << "Fernhollow console: " << console.URL() << std::endl;
  // The wait ends after `retry`, or earlier when a set-up completes or `ctx` ends. A plain timeout
  // is a success too: Run then simply tries to open everything again.
  if ((*sa)->WaitConfigured(ctx, retry)) LogInfof("Fernhollow: connected to a server again; opening");
  (*sa)->Close();
  return {};
}

std::string consoleFailureSentence(const std::string& addr, const Error& err) {
  if (err.code() == std::errc::address_in_use) {
    return fmt::format(
        "the console address {} is already in use by another program; stop that program or choose another "
        "console address in the configuration",
        addr);
  }
  return fmt::format("the console could not be opened at {}: {}", addr, err.message());
}

Result<> Run(const Context& ctx, const std::string& passphrase, const Config& cfg) {
  logEngineAvailability();
  std::unique_ptr<localapi::Console> console;
  if (auto c = openConsole(cfg); !c) {
    // The configured address is where the tray and the person look for this agent; another
    // program holding it is a start-up error, not something to run on without.
    return Error(kConsoleUnavailable, consoleFailureSentence(cfg.Console->Addr, c.error()));
  } else {
    console = std::move(*c);
  }
  // Declared after `console`, so it is destroyed first and closes the console while the object
  // still exists, on every return below. The pointer is null when no console is configured.
  struct CloseConsole {
    localapi::Console* c;
    ~CloseConsole() {
      if (c != nullptr) c->Close();
    }
  } closeConsole{console.get()};

  auto reopen = std::make_shared<ReopenChannel>(1);
  bool setupDone = false;
  while (true) {
    // Set-up is offered once per process. After it the loop goes on to serveAgent even if no
    // passphrase can be found, so the error comes out instead of the set-up page returning without
    // end.
    if (!setupDone && !passphraseAvailable(passphrase, cfg)) {
      if (auto r = serveSetup(ctx, console.get(), cfg); !r) return r;
      setupDone = true;
      if (ctx.Done()) return {};
      continue;
    }
    Result<> err = serveAgent(ctx, passphrase, console.get(), reopen, cfg);
    // Checked before the errors below, because a requested reopen arrives as an error too but just
    // means another pass.
    if (!err && err.error().is(kReopenRequested)) continue;
    // Once `ctx` has ended, an error is taken as part of stopping and Run reports success.
    if (err || ctx.Done()) return {};
    // A vanished repository already carries its sentence for the person; for other errors Explain
    // is asked, and no sentence means that waiting in blocked mode is not the answer.
    auto why = err.error().is(kRepositoryVanished) ? std::optional<std::string>(err.error().message())
                                                   : engine::kopia::Explain(&err.error());
    // Blocked mode needs a console to show the reason; without one the error goes on to the return
    // below.
    if (why && console) {
      if (auto r = serveBlocked(ctx, *console, *why, err.error(), cfg); !r) return r;
      if (ctx.Done()) return {};
      continue;
    }
    // The loop continues past this point only when the passphrase was there at the top of the pass
    // and is gone now, with no set-up done yet; the next pass then offers set-up.
    if (setupDone || passphraseAvailable(passphrase, cfg)) return err;
    LogWarnf("Fernhollow: {}", notify::OneLine(err.error().message()));
  }
}

}  // namespace fh::agent
